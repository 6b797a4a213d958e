#pragma once

// The GTK 3 + WebKitGTK application handle, its windows and their pages' channels, shared by
// the files that serve pages, take calls, run operations and build windows. Everything here runs
// on the event-loop thread except `run_on_main`, `emit` and channel sends, which only queue work
// for it.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "page_functions.hpp"
#include "shell/builder.hpp"
#include "shell/serving.hpp"
#include "staged_bodies.hpp"

namespace shell::impl {

inline Error err(std::string message) {
  return Error{std::move(message)};
}

// One loaded page of a web view; dies on navigation, reload, web-process end or window close.
struct Page {
  std::atomic<bool> alive{true};
};

class AppImpl;

// Where a window's close handshake is: asked, held by the page, released by it.
enum class CloseState { Asked, Held, Released };

class WindowImpl final : public Window {
 public:
  AppImpl* app = nullptr;
  std::string name;
  std::string home;  // the address the window was built with
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::shared_ptr<Page> page = std::make_shared<Page>();
  std::map<std::string, std::set<std::uint64_t>> listeners;     // of the current page
  std::map<std::uint64_t, std::shared_ptr<StagedBody>> staged;  // of the current page, by token
  bool closed = false;
  bool automation_claimed = false;
  // A close asked for and held while the page settles (see closing.cpp).
  bool closing = false;
  CloseState close_state = CloseState::Asked;
  bool page_gone = false;  // the web process ended and no page has loaded since
  // The page is reloaded when its web process ends unasked, unless it did so kMaxRevivals times
  // within kRevivalWindow: then the window shows a plain message instead and stays as it is.
  std::deque<gint64> revivals;  // monotonic times of the recent reloads
  bool revival_stopped = false;
  guint close_timer = 0;
  GCancellable* close_asked = nullptr;

  const std::string& label() const override { return name; }

  Result<void> set_size(Size inner) override {
    if (closed) return std::unexpected(err("window '" + name + "' is closed"));
    gtk_window_resize(GTK_WINDOW(window), static_cast<int>(inner.width),
                      static_cast<int>(inner.height));
    return {};
  }
  Result<void> show() override {
    if (closed) return std::unexpected(err("window '" + name + "' is closed"));
    gtk_widget_show_all(window);
    return {};
  }
  Result<void> set_focus() override {
    if (closed) return std::unexpected(err("window '" + name + "' is closed"));
    gtk_window_present(GTK_WINDOW(window));
    if (!revival_stopped) gtk_widget_grab_focus(GTK_WIDGET(view));
    return {};
  }

  bool local_page() const {
    const char* uri = webkit_web_view_get_uri(view);
    std::string origin = std::string(kAssetOrigin) + "/";
    return uri && std::strncmp(uri, origin.c_str(), origin.size()) == 0;
  }
  void evaluate(const std::string& script) {
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  void new_page() {
    page->alive = false;
    page = std::make_shared<Page>();
    listeners.clear();
    staged.clear();
  }
};

class ChannelImpl final : public Channel {
 public:
  ChannelImpl(AppImpl* app, std::weak_ptr<WindowImpl> window, std::shared_ptr<Page> page,
              std::uint64_t id)
      : app_(app), window_(std::move(window)), page_(std::move(page)), id_(id) {}
  Result<void> send(std::string json_text) override;

 private:
  AppImpl* app_;
  std::weak_ptr<WindowImpl> window_;
  std::shared_ptr<Page> page_;
  std::uint64_t id_;
};

class AppImpl final : public App {
 public:
  Manifest manifest;
  EmbeddedFiles assets;
  std::vector<Plugin> plugins;
  SetupHook setup;
  CommandHandler handler;
  BodyDecoding decoding = BodyDecoding::BeforeHandler;
  std::vector<std::string> page_scripts;
  std::string csp;
  bool automation = false;
  // Where staged arguments are spooled (empty: they are not); used on the event loop only.
  std::filesystem::path spool_folder;
  // What every staged file is checked with, off the event loop (empty: nothing).
  StagedFileCheck staged_file_check;

  WebKitWebContext* context = nullptr;
  bool cpu_rendering = false;  // pages are drawn without GL (see ensure_context)
  WebKitUserContentManager* content = nullptr;
  std::map<std::string, std::shared_ptr<WindowImpl>> windows;
  int automation_windows = 0;
  bool any_window = false;
  // Calls handed to the command handler and not answered yet; the process waits for them
  // before it ends (see closing.cpp).
  std::atomic<int> calls_in_flight{0};
  bool ending = false;
  std::mutex queue_mutex;
  std::deque<std::function<void()>> queue;
  bool wake_pending = false;

  Result<std::filesystem::path> app_data_dir() const override {
    return dir_under(g_get_user_data_dir());
  }
  Result<std::filesystem::path> app_config_dir() const override {
    return dir_under(g_get_user_config_dir());
  }

  void spool_staged_bodies(std::filesystem::path folder) override {
    run_on_main([this, folder = std::move(folder)] {
      spool_folder = folder;
      remove_staged_leftovers(folder);
    });
  }

  void check_staged_files(StagedFileCheck check) override {
    run_on_main([this, check = std::move(check)] { staged_file_check = check; });
  }

  Result<std::shared_ptr<Window>> build_window(const WindowOptions& options) override;
  std::shared_ptr<Window> get_window(const std::string& label) override {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second;
  }

  Result<void> emit(const std::string& event, const nlohmann::json& payload) override {
    constexpr auto kReplace = nlohmann::json::error_handler_t::replace;
    std::string script = page_functions::call_if_present(
        page_functions::kEvent, nlohmann::json(event).dump(-1, ' ', false, kReplace) + "," +
                                    payload.dump(-1, ' ', false, kReplace));
    run_on_main([this, event, script = std::move(script)] {
      for (auto& [label, window] : windows) {
        auto it = window->listeners.find(event);
        if (it != window->listeners.end() && !it->second.empty()) window->evaluate(script);
      }
    });
    return {};
  }

  // FIFO, unlike a bare idle source per task.
  void run_on_main(std::function<void()> task) override {
    std::lock_guard lock(queue_mutex);
    queue.push_back(std::move(task));
    if (wake_pending) return;
    wake_pending = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, &AppImpl::drain, this, nullptr);
  }

  static gboolean drain(gpointer data) {
    auto* app = static_cast<AppImpl*>(data);
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lock(app->queue_mutex);
      tasks.swap(app->queue);
      app->wake_pending = false;
    }
    for (auto& task : tasks) task();
    return G_SOURCE_REMOVE;
  }

  Result<void> ensure_context();
  WindowImpl* window_of(WebKitWebView* view) {
    for (auto& [label, window] : windows)
      if (window->view == view) return window.get();
    return nullptr;
  }
  std::shared_ptr<WindowImpl> shared_window_of(WebKitWebView* view) {
    for (auto& [label, window] : windows)
      if (window->view == view) return window;
    return nullptr;
  }
  void window_destroyed(WindowImpl* window) {
    // The web view may outlive this object by a little; its handlers must not reach it.
    g_signal_handlers_disconnect_by_data(window->view, window);
    if (window->revival_stopped) g_object_unref(window->view);  // taken out of the window
    drop_close_hold(*window);
    window->closed = true;
    window->page->alive = false;
    window->listeners.clear();
    window->staged.clear();
    auto it = windows.find(window->name);
    if (it != windows.end() && it->second.get() == window) windows.erase(it);
    if (any_window && windows.empty()) gtk_main_quit();
  }
  Reply operation(WindowImpl& window, const std::string& name, const nlohmann::json& args);

  // The web process of `window`'s page ended; brings the page back unless it was asked to end.
  void web_process_ended(WindowImpl& window, WebKitWebProcessTerminationReason reason);

  // The user asked to close `window`: hidden at once, destroyed once its page has settled.
  void request_close(WindowImpl& window);
  void drop_close_hold(WindowImpl& window);
  // After the event loop: lets the calls still under way finish, for a bounded time.
  void finish_calls();

 private:
  Result<std::filesystem::path> dir_under(const char* base) const {
    if (!base || !*base) return std::unexpected(err("no home folder is known"));
    if (manifest.identifier.empty()) return std::unexpected(err("no application identifier"));
    return std::filesystem::path(base) / manifest.identifier;
  }
};

// The handlers of the two custom schemes and of an automation session.
void on_asset_request(WebKitURISchemeRequest* request, gpointer app);
void on_ipc_request(WebKitURISchemeRequest* request, gpointer app);
// Gives every download a destination that replaces no existing file.
void on_download_started(WebKitWebContext* context, WebKitDownload* download, gpointer app);
void on_automation_started(WebKitWebContext* context, WebKitAutomationSession* session,
                           gpointer app);

}  // namespace shell::impl
