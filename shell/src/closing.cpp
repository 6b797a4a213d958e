// Closing a window and ending the process without dropping what is under way.
//
// A page may still hold work that must reach the application before it goes (the workbench's
// last queued save). When the user closes a window it is hidden at once, its page is asked to
// settle (`__shellIpc.closing()`, which waits for the handlers the page registered), and the
// window is destroyed when the page answers, when its web process ends, or after kHold at the
// latest. A page whose work takes longer than that but ends by itself (a big save under way)
// answers "held" instead: the window then stays until the page answers `released()`, once that
// work has settled, however long it takes; the handlers still get kHold at most. Once the event
// loop has ended, calls the pages made are given the same time to be answered, so that a save
// handed to the application completes instead of being cut off by the process's end.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "app_impl.hpp"
#include "page_functions.hpp"

namespace shell::impl {
namespace {

constexpr auto kHold = std::chrono::seconds(5);

using WeakWindow = std::weak_ptr<WindowImpl>;

void destroy_now(const WeakWindow& weak) {
  auto window = weak.lock();
  if (window && !window->closed) gtk_widget_destroy(window->window);
}

gboolean on_hold_expired(gpointer data) {
  const auto& weak = *static_cast<WeakWindow*>(data);
  auto window = weak.lock();
  if (!window) return G_SOURCE_REMOVE;
  window->close_timer = 0;
  if (window->close_state != CloseState::Held) destroy_now(weak);
  return G_SOURCE_REMOVE;
}

// The page's answer to a step of the handshake: a string or a boolean, or nothing when the call
// failed (cancelled, script error, page gone).
std::optional<std::string> page_answer(GObject* view, GAsyncResult* result) {
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  if (!value) return std::nullopt;
  std::optional<std::string> answer;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    answer = text;
    g_free(text);
  } else if (jsc_value_is_boolean(value)) {
    answer = jsc_value_to_boolean(value) ? "true" : "false";
  }
  g_object_unref(value);
  return answer;
}

void ask_page(WindowImpl& window, const char* script, GAsyncReadyCallback done, WeakWindow weak) {
  webkit_web_view_call_async_javascript_function(window.view, script, -1, nullptr, nullptr, nullptr,
                                                 window.close_asked, done,
                                                 new WeakWindow(std::move(weak)));
}

void on_page_released(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<WeakWindow> weak(static_cast<WeakWindow*>(data));
  auto answer = page_answer(view, result);
  auto window = weak->lock();
  if (!window) return;
  window->close_state = CloseState::Released;
  // Handlers still running get the rest of kHold.
  if (answer != "false" || !window->close_timer) destroy_now(*weak);
}

void on_page_settled(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<WeakWindow> weak(static_cast<WeakWindow*>(data));
  auto answer = page_answer(view, result);
  auto window = weak->lock();
  // Whatever else the page answered, or failed with: close.
  if (!window || answer != "held" || window->closed) return destroy_now(*weak);
  window->close_state = CloseState::Held;
  static const std::string kReleased =
      "return " + page_functions::named(page_functions::kReleased) + "();";
  ask_page(*window, kReleased.c_str(), on_page_released, *weak);
}

}  // namespace

void AppImpl::request_close(WindowImpl& window) {
  if (window.closing || window.closed) return;
  window.closing = true;
  gtk_widget_hide(window.window);
  auto it = windows.find(window.name);
  if (window.page_gone || window.revival_stopped || it == windows.end() ||
      it->second.get() != &window) {
    gtk_widget_destroy(window.window);
    return;
  }
  WeakWindow weak = it->second;
  window.close_timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, std::chrono::milliseconds(kHold).count(), on_hold_expired,
      new WeakWindow(weak), +[](gpointer data) { delete static_cast<WeakWindow*>(data); });
  window.close_asked = g_cancellable_new();
  static const std::string kAsk = [] {
    using namespace page_functions;
    return "return " + std::string(kTransport) + " && " + named(kClosing) + " ? " +
           named(kClosing) + "() : null;";
  }();
  ask_page(window, kAsk.c_str(), on_page_settled, weak);
}

void AppImpl::drop_close_hold(WindowImpl& window) {
  if (window.close_timer) g_source_remove(std::exchange(window.close_timer, 0));
  if (window.close_asked) {
    g_cancellable_cancel(window.close_asked);
    g_object_unref(std::exchange(window.close_asked, nullptr));
  }
}

void AppImpl::finish_calls() {
  ending = true;
  const auto deadline = std::chrono::steady_clock::now() + kHold;
  auto serve = [&] {
    // Answers and the releases of call bodies are queued for the event loop.
    while (std::chrono::steady_clock::now() < deadline &&
           g_main_context_iteration(nullptr, FALSE)) {
    }
  };
  while (calls_in_flight.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    serve();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  serve();
}

}  // namespace shell::impl
