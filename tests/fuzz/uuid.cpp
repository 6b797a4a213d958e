// UUID: exactly the four spellings are accepted (hex digits in any case, the "urn:uuid:" prefix
// in any case), and an accepted text names the UUID it spells. The forms are recognised here
// independently, character by character.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "text/uuid.hpp"

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// 8-4-4-4-12 with hyphens at 8, 13, 18 and 23.
bool hyphenated(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

// The hyphenated spelling inside the text, or empty when the text is none of the four forms.
std::string core_of(std::string_view text) {
  if (text.size() == 32) {
    for (char c : text) {
      if (!is_hex(c)) return {};
    }
    std::string out(text);
    for (std::size_t at : {8u, 13u, 18u, 23u}) out.insert(at, 1, '-');
    return lower(out);
  }
  if (hyphenated(text)) return lower(text);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}' &&
      hyphenated(text.substr(1, 36))) {
    return lower(text.substr(1, 36));
  }
  if (text.size() == 45 && lower(text.substr(0, 9)) == "urn:uuid:" && hyphenated(text.substr(9))) {
    return lower(text.substr(9));
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = zemta::text::parse_uuid(text);
  const std::string core = core_of(text);
  FUZZ_CHECK(parsed.has_value() == !core.empty(), "parse_uuid %s a text the forms %s",
             parsed ? "accepted" : "refused", core.empty() ? "do not admit" : "admit");
  if (parsed) {
    FUZZ_CHECK(parsed->to_string() == core, "parsed as %s, spelled %s", parsed->to_string().c_str(),
               core.c_str());
    FUZZ_CHECK(zemta::text::parse_uuid(parsed->to_string()) == parsed,
               "the canonical spelling does not parse back");
  }
  return 0;
}
