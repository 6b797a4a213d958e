#pragma once

// A quick JSON reader for the event-stream hot path (audio deltas are long Base64 strings): it
// builds the same value nlohmann's parser would, scanning string runs sixteen bytes at a time.
// It declines anything it does not handle or does not accept; the caller then asks nlohmann's
// parser, whose verdict stands.

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zemta::providers {

// Reads `text` as one JSON text into `out`, reusing the strings, arrays and objects `out`
// already holds (a stream's events share their shape, so the next one needs no allocation).
// false when it declines; `out` then holds some other valid value.
bool fast_parse_json_into(std::string_view text, nlohmann::json& out);

// The same for a JSON text that ends at the first line feed of `text` (white space before the
// line feed allowed; a line feed anywhere else declines).
struct LineParse {
  bool ok = false;
  // On success the offset of that line feed; on a decline, how many leading bytes are known to
  // hold no line feed (the caller's search for it can start there).
  std::size_t offset = 0;
};
LineParse fast_parse_json_line(std::string_view text, nlohmann::json& out);

std::optional<nlohmann::json> fast_parse_json(std::string_view text);

}  // namespace zemta::providers
