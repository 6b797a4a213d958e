#pragma once

// The model commands' shared step: the saved connection named by its id, with its stored key,
// built into a Provider. Runs as one storage job on the blocking pool.

#include <string>

#include "error/app_error.hpp"
#include "providers/provider.hpp"
#include "shell/app.hpp"

namespace zemta::commands {

Result<providers::Provider> saved_provider(shell::App& app, const std::string& connection_id);

}  // namespace zemta::commands
