// WebDriver automation: a session takes the windows the program has built, one each, or a new
// one when none is left.

#include <string>

#include "app_impl.hpp"

namespace shell::impl {
namespace {

// Gives the session the first unclaimed window in label order, and builds one when all are
// claimed. Claiming keeps a later request from getting the same view. A failed build returns null.
WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* app = static_cast<AppImpl*>(data);
  for (auto& [label, window] : app->windows) {
    if (window->automation_claimed) continue;
    window->automation_claimed = true;
    return window->view;
  }
  WindowOptions options;
  // Counted up before use, so the first window built here is `automation-1`.
  options.label = "automation-" + std::to_string(++app->automation_windows);
  options.url = "index.html";
  options.title = app->manifest.product_name;
  auto built = app->build_window(options);
  if (!built) return nullptr;
  auto* window = static_cast<WindowImpl*>(built->get());
  window->automation_claimed = true;
  return window->view;
}

}  // namespace

// Names the program to the session and connects the handler above, which supplies a view each time
// the session asks for one.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* app = static_cast<AppImpl*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, app->manifest.product_name.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), app);
}

}  // namespace shell::impl
