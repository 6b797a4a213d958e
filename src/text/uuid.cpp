/*
 * Converts between UUID text and its 16 bytes. The text's length picks one of four forms, the
 * braces or prefix are checked and cut off, and one digit reader handles what remains.
 */
#include "text/uuid.hpp"

#include "shell/ascii.hpp"

namespace zemta::text {
namespace {

// Reads 32 hex digits, allowing hyphens only at the hyphenated form's four positions when
// `hyphenated` is set.
std::optional<Uuid> read_digits(std::string_view text, bool hyphenated) {
  Uuid::Bytes bytes{};
  std::size_t digit = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int v = shell::ascii::hex_digit_value(static_cast<unsigned char>(text[i]));
    if (v < 0) return std::nullopt;
    // The first digit of a pair waits in the low half until the second shifts it up: "7c" gives
    // 0x07, then 0x7C.
    bytes[digit / 2] = static_cast<std::uint8_t>(bytes[digit / 2] << 4 | v);
    ++digit;
  }
  if (digit != 32) return std::nullopt;
  return Uuid(bytes);
}

}  // namespace

std::string Uuid::to_string() const {
  using shell::ascii::kHexDigits;
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    // A hyphen goes before bytes 4, 6, 8 and 10, which gives groups of 8-4-4-4-12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHexDigits[bytes_[i] >> 4]);
    out.push_back(kHexDigits[bytes_[i] & 0xF]);
  }
  return out;
}

std::optional<Uuid> parse_uuid(std::string_view text) {
  switch (text.size()) {
    case 32:
      return read_digits(text, false);
    case 36:
      return read_digits(text, true);
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      // Without the two braces, 36 of the 38 characters are left.
      return read_digits(text.substr(1, 36), true);
    case 45:
      if (!shell::ascii::equals_ignoring_case(text.substr(0, 9), "urn:uuid:")) return std::nullopt;
      return read_digits(text.substr(9), true);
    default:
      return std::nullopt;
  }
}

}  // namespace zemta::text
