#pragma once

#include <any>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "shell/error.hpp"
#include "shell/invocation.hpp"

namespace shell {

struct Size {
  double width = 0;
  double height = 0;
};

struct Position {
  double x = 0;
  double y = 0;
};

enum class TitleBarStyle { Visible, Overlay };

// Properties of a window to build. Unset optionals take the shell's defaults.
struct WindowOptions {
  std::string label;
  std::string url;  // a path among the embedded files, e.g. "index.html?view=presentation"
  std::string title;
  std::optional<Size> inner_size;
  std::optional<Size> min_inner_size;
  bool center = false;
  bool transparent = false;
  bool shadow = true;
  bool visible = true;
  bool decorations = true;
  // Chrome that only some platforms draw; accepted everywhere.
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  bool hidden_title = false;
  std::optional<Position> traffic_light_position;
};

// A live window, looked up by label. All operations run on the event-loop thread.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual Result<void> set_size(Size inner) = 0;
  virtual Result<void> show() = 0;
  virtual Result<void> set_focus() = 0;
};

// The application handle: paths, shared states, windows and events.
class App {
 public:
  virtual ~App() = default;

  virtual Result<std::filesystem::path> app_data_dir() const = 0;
  virtual Result<std::filesystem::path> app_config_dir() const = 0;

  // Builds a window; it loads its page while hidden when `visible` is false.
  virtual Result<std::shared_ptr<Window>> build_window(const WindowOptions& options) = 0;
  virtual std::shared_ptr<Window> get_window(const std::string& label) = 0;
  // Emits an event with a JSON payload to every page.
  virtual Result<void> emit(const std::string& event, const nlohmann::json& payload) = 0;
  // Runs a function on the event-loop thread (asynchronously, in order).
  virtual void run_on_main(std::function<void()> task) = 0;
  // From now on, a binary argument staged ahead of its call is also written, part by part as
  // it arrives, to an unnamed file in `folder`, which the call then carries (see SpooledFile):
  // the disk has done most of its work by the time the call runs. Without it, or should the
  // folder refuse, a staged argument is held in memory only.
  virtual void spool_staged_bodies(std::filesystem::path folder) { (void)folder; }
  // From now on, every file the page stages (a blob the engine copies) is handed, once whole,
  // to `check` on a thread of its own, off the event loop: a refusal (its text) removes the
  // file, so no call can take it, and is the answer to the page's wait for the check (see the
  // page's `checked`). Without it, the wait ends once the file is whole.
  using StagedFileCheck = std::function<std::optional<std::string>(int fd)>;
  virtual void check_staged_files(StagedFileCheck check) { (void)check; }

  // Shared states: registered once, looked up by type from any thread.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(states_mutex_);
    return states_.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    std::lock_guard lock(states_mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }
  template <class T>
  T& state() const {
    auto value = try_state<T>();
    if (!value) throw std::logic_error("shell state not managed");
    return *value;
  }

 private:
  mutable std::mutex states_mutex_;
  std::unordered_map<std::type_index, std::any> states_;
};

}  // namespace shell
