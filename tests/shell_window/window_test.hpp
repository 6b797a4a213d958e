#pragma once

// What the shell's window tests share: a private data folder, a manifest, one window showing the
// embedded page, and a time limit on the event loop.

#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "shell/builder.hpp"

namespace window_test {

// Points the shell's data and cache folders at a fresh folder of this process; gives the folder.
inline std::filesystem::path private_folders(const std::string& name) {
  auto root = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  return root;
}

// Removes what private_folders made. WebKit's network and web processes outlive the event loop by
// a moment and may still be writing under the data folder, so a removal that meets a folder
// filling again tries anew for a few seconds.
inline void remove_folders(const std::filesystem::path& root) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    if (!ec || std::chrono::steady_clock::now() > give_up) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

inline shell::Manifest manifest(const std::string& name, const std::string& identifier) {
  shell::Manifest m;
  m.product_name = name;
  m.version = "1.0.0";
  m.identifier = identifier;
  return m;
}

// Ends the event loop after `seconds`, setting `*timed_out`, so a page that never reports back
// fails the test instead of hanging it.
inline void limit_run(unsigned seconds, bool* timed_out) {
  g_timeout_add_seconds(
      seconds,
      +[](gpointer data) -> gboolean {
        *static_cast<bool*>(data) = true;
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      timed_out);
}

// A setup hook building the window "main" on the embedded page's index.html.
inline shell::SetupHook main_window(const std::string& title) {
  return [title](shell::App& app) -> shell::Result<void> {
    shell::WindowOptions options;
    options.label = "main";
    options.url = "index.html";
    options.title = title;
    auto window = app.build_window(options);
    if (!window) return std::unexpected(window.error());
    return {};
  };
}

}  // namespace window_test
