#pragma once

#include <memory>

#include "shell/app.hpp"

namespace zemta::window {

// Builds the main window hidden (it loads its page meanwhile), then shows it.
shell::Result<std::shared_ptr<shell::Window>> create_main(shell::App& app);

// The macOS chrome of the main window: overlay title bar, hidden title, window buttons at
// (22, 27). The Linux shell draws none of it and ignores these options.
shell::WindowOptions platform_controls(shell::WindowOptions options);

// Creates the audience window, or brings the existing one back to 1280 × 720, shown and
// focused.
shell::Result<void> open_presentation(shell::App& app);

}  // namespace zemta::window
