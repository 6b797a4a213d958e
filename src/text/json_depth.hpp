#pragma once

// The JSON library's dump, copy and comparison recurse once per nesting level; a value nested
// deeply enough overflows the stack in any of them. Parsing and destruction do not recurse, so a
// parsed value can be measured here, without recursion, before anything else touches it.

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace zemta::text {

// Far deeper than any document, payload or credentials file of ours nests; what the native core
// takes from outside is refused past it.
inline constexpr std::size_t kMaxJsonDepth = 256;

// Whether arrays and objects nest more than `limit` levels (a top-level container is level 1).
bool nested_deeper_than(const nlohmann::json& value, std::size_t limit);

// Why a value nested deeper than kMaxJsonDepth is refused.
std::string too_deep_description();

}  // namespace zemta::text
