#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include "sync/poisonable.hpp"

namespace zemta {

// The last audience-window payload that the main window pushed; empty until the first one.
// Lives for the process, never saved.
struct Presentation {
  Presentation() = default;
  Poisonable<std::optional<nlohmann::json>> value;
};

}  // namespace zemta
