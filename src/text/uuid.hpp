#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zemta::text {

// A 128-bit UUID value; two spellings of one UUID compare equal.
class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  Uuid() = default;  // the nil UUID
  explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  const Bytes& bytes() const { return bytes_; }
  // Lower-case hyphenated form, 36 characters.
  std::string to_string() const;

  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_{};
};

// Accepts exactly the four textual forms: 32 hex digits; 8-4-4-4-12 hyphenated; that form in
// braces; that form after "urn:uuid:" (prefix in any case). Hex digits in any case; version and
// variant bits are not examined. Anything else, surrounding spaces included, gives nullopt.
std::optional<Uuid> parse_uuid(std::string_view text);

}  // namespace zemta::text
