#pragma once

// Unicode helpers of the native core: trimming by White_Space, counts and cuts in scalar values,
// and the character tests of the diagnostic line's quoting. Invalid UTF-8 never fails: each
// byte that does not start a well-formed sequence counts as one character.

#include <cstddef>
#include <string>
#include <string_view>

namespace zemta::text {

// Removes the Unicode White_Space characters at both ends.
std::string_view trim(std::string_view text);
// Nothing left once trimmed.
bool is_blank(std::string_view text);

// Number of Unicode scalar values.
std::size_t scalar_count(std::string_view text);
// The first `count` scalar values (the whole text when it holds fewer).
std::string_view cut_scalars(std::string_view text, std::size_t count);

// U+0000 to U+001F and U+007F to U+009F.
bool is_control(char32_t c);
// Printable: not in the categories Cc, Cf, Cs, Co, Cn, Zl, Zp, nor Zs other than U+0020.
bool is_printable(char32_t c);
bool is_grapheme_extend(char32_t c);

// Decodes one character at `pos`, advancing it; an ill-formed byte yields U+FFFD and advances
// by one byte.
char32_t next_scalar(std::string_view text, std::size_t& pos);
void append_utf8(std::string& out, char32_t c);

}  // namespace zemta::text
