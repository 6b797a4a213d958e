/*
 * Opens the presentation window under one fixed label, so a repeated call finds and reuses the
 * existing window.
 */
#include "commands/window_ops.hpp"

namespace zemta::commands {

// Stands in for the window module's own operation until that lands.
shell::Result<void> open_audience_window(shell::App& app) {
  constexpr shell::Size kSize{1280, 720};
  if (auto existing = app.get_window("presentation")) {
    // The first failing step ends the call, so a failed resize leaves the window neither shown nor
    // focused by it.
    if (auto r = existing->set_size(kSize); !r) return r;
    if (auto r = existing->show(); !r) return r;
    return existing->set_focus();
  }
  shell::WindowOptions options;
  options.label = "presentation";
  options.url = "index.html?view=presentation";
  options.title = "Zemta · 演示窗口";
  options.inner_size = kSize;
  options.min_inner_size = shell::Size{640, 360};
  auto built = app.build_window(options);
  if (!built) return std::unexpected(built.error());
  return {};
}

}  // namespace zemta::commands
