/*
 * Decodes UTF-8 through ICU macros and builds trimming, counting and cutting on that one decoder.
 * next_scalar moves the position forward on each call, which is what ends the loops here, and the
 * views returned point into the caller's text.
 */
#include "text/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace zemta::text {

// Needs pos below text.size(), since U8_NEXT reads the first byte without testing the bound.
char32_t next_scalar(std::string_view text, std::size_t& pos) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  auto i = static_cast<std::int32_t>(pos);
  UChar32 c = 0;
  U8_NEXT(s, i, length, c);
  pos = static_cast<std::size_t>(i);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

void append_utf8(std::string& out, char32_t c) {
  char buffer[4];
  std::int32_t length = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<std::uint8_t*>(buffer), length, 4, static_cast<UChar32>(c), error);
  // Surrogates and values past U+10FFFF set the error flag, and `out` stays as it was.
  if (error) return;
  out.append(buffer, static_cast<std::size_t>(length));
}

std::string_view trim(std::string_view text) {
  // A begin equal to text.size() means that no character worth keeping has been seen yet.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    const char32_t c = next_scalar(text, pos);
    if (u_isUWhiteSpace(static_cast<UChar32>(c))) continue;
    if (begin == text.size()) begin = at;
    end = pos;
  }
  return begin == text.size() ? std::string_view() : text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) {
  return trim(text).empty();
}

std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) next_scalar(text, pos);
  return count;
}

std::string_view cut_scalars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) next_scalar(text, pos);
  return text.substr(0, pos);
}

bool is_control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

bool is_printable(char32_t c) {
  // U+0020 is itself a space separator, so it must pass before the switch refuses that category.
  if (c == U' ') return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

bool is_grapheme_extend(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND);
}

}  // namespace zemta::text
