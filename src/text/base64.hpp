#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zemta::text {

// Standard alphabet (RFC 4648), padded with "=".
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// Strict canonical decoding: the length is a multiple of four, the last group carries exactly
// the padding its data needs, the unused low bits of the last data character are zero, and
// nothing outside the standard alphabet (no white space, no URL-safe characters) is accepted.
// The empty text decodes to no bytes. Any other input gives nullopt.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace zemta::text
