#pragma once

// ASCII letter case and hexadecimal digits, for the protocol texts that the shell and the
// application read (request paths, header names, UUIDs, URLs).

#include <cstddef>
#include <string_view>

namespace shell::ascii {

constexpr char32_t to_lower(char32_t c) {
  return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

// Whether the two texts are equal once their ASCII letters are lower-cased.
constexpr bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_lower(static_cast<unsigned char>(a[i])) != to_lower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// The value of a hexadecimal digit of either case, or -1 for any other character.
constexpr int hex_digit_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// The lower-case hexadecimal digits, indexed by value.
inline constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace shell::ascii
