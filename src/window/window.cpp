/*
 * Sets up two windows that are told apart by label. The main one gets its chrome options merged
 * in, is built, and is shown as a separate step; the audience one is looked up first and built
 * only when absent. The first step that fails ends the operation, and its error is returned.
 */
#include "window/window.hpp"

namespace zemta::window {

shell::Result<std::shared_ptr<shell::Window>> create_main(shell::App& app) {
  shell::WindowOptions options;
  options.label = "main";
  options.url = "index.html";
  options.title = "Zemta";
  options.inner_size = shell::Size{1440, 940};
  options.min_inner_size = shell::Size{1000, 680};
  options.center = true;
  options.transparent = true;
  options.shadow = false;
  // Stays hidden until build_window has succeeded; the show() below makes it appear.
  options.visible = false;
  options = platform_controls(std::move(options));
  auto window = app.build_window(options);
  if (!window) return window;
  if (auto shown = (*window)->show(); !shown) return std::unexpected(shown.error());
  return window;
}

shell::WindowOptions platform_controls(shell::WindowOptions options) {
  options.decorations = true;
  options.title_bar_style = shell::TitleBarStyle::Overlay;
  options.hidden_title = true;
  options.traffic_light_position = shell::Position{22, 27};
  return options;
}

shell::Result<void> open_presentation(shell::App& app) {
  constexpr shell::Size kSize{1280, 720};
  // This label must match the one set below, or a second call would not find the window and would
  // build another.
  if (auto existing = app.get_window("presentation")) {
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

}  // namespace zemta::window
