#pragma once

// A quick JSON reader for the event-stream hot path (audio deltas are long Base64 strings): it
// builds the same value nlohmann's parser would, scanning string runs eight bytes at a time.
// It gives nullopt for anything it does not handle or does not accept; the caller then asks
// nlohmann's parser, whose verdict stands.

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zemta::providers {

std::optional<nlohmann::json> fast_parse_json(std::string_view text);

}  // namespace zemta::providers
