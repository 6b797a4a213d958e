#pragma once

#include "shell/app.hpp"

namespace zemta::commands {

// Creates the audience window, or brings the existing one back to its size, shown and focused.
shell::Result<void> open_audience_window(shell::App& app);

}  // namespace zemta::commands
