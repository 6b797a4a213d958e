// The web context shared by all windows (schemes, page scripts, automation) and the windows
// themselves.

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "app_impl.hpp"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace shell::impl {
namespace {

// What one web process may hold: well above what a real deck takes (its canvases are no larger
// than the screen; a heavy deck's import stays under 1 GB), and with the overshoot of one poll (a
// quarter of a second of a runaway page) still under 2 GB, far from what takes an 8 GB machine
// into swap.
constexpr guint kWebProcessMemoryMiB = 1536;

bool env_set(const char* name) {
  const char* value = std::getenv(name);
  return value && *value && std::strcmp(value, "0") != 0 && g_ascii_strcasecmp(value, "false") != 0;
}

// Whether GL in the web processes would be Mesa's software rasteriser: asked for by the
// environment, no GPU render node at all, or an X server without direct rendering (Xvfb), where
// Mesa falls back to it. NVIDIA's own X driver offers no DRI either and draws in hardware.
bool software_gl() {
  if (env_set("LIBGL_ALWAYS_SOFTWARE")) return true;
  if (const char* driver = std::getenv("GALLIUM_DRIVER"))
    for (const char* soft : {"llvmpipe", "softpipe", "swrast"})
      if (std::strcmp(driver, soft) == 0) return true;
  bool render_node = false;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end;
       it.increment(ec))
    if (it->path().filename().string().starts_with("renderD")) render_node = true;
  if (!render_node) return true;
#ifdef GDK_WINDOWING_X11
  GdkDisplay* display = gdk_display_get_default();
  if (display && GDK_IS_X11_DISPLAY(display) && !std::filesystem::exists("/proc/driver/nvidia")) {
    Display* x = gdk_x11_display_get_xdisplay(display);
    int opcode = 0, event = 0, error = 0;
    if (!XQueryExtension(x, "DRI3", &opcode, &event, &error) &&
        !XQueryExtension(x, "DRI2", &opcode, &event, &error))
      return true;
  }
#endif
  return false;
}

}  // namespace

Result<void> AppImpl::ensure_context() {
  if (context) return {};
  auto data_dir = app_data_dir();
  if (!data_dir) return std::unexpected(data_dir.error());
  std::string base = (*data_dir / "webview").string();
  // WebKit creates its store with the umask's modes; the folder that holds it is owner-only.
  // A failure here is WebKit's to meet when it opens the store.
  std::error_code ec;
  std::filesystem::create_directories(base, ec);
  std::filesystem::permissions(base, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);
  std::string cache =
      (std::filesystem::path(g_get_user_cache_dir()) / manifest.identifier / "webview").string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  // The engine's own bound on a web process's memory, read four times a second: past it the engine
  // ends the process, which then comes back by itself (see web_process_ended), rather than the
  // system's swapping or its out-of-memory killer taking the session down with it.
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, kWebProcessMemoryMiB);
  webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.5);
  webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.75);
  webkit_memory_pressure_settings_set_kill_threshold(pressure, 1.0);
  webkit_memory_pressure_settings_set_poll_interval(pressure, 0.25);
  context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                            "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  g_object_unref(data);

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (const char* scheme : {kAssetScheme, kIpcScheme}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  webkit_web_context_register_uri_scheme(context, kAssetScheme, on_asset_request, this, nullptr);
  webkit_web_context_register_uri_scheme(context, kIpcScheme, on_ipc_request, this, nullptr);

  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), this);

  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  // On Mesa's software rasteriser the engine's GPU paths (the 2D canvas, the painting threads,
  // the compositor) hold twice the memory for a page of many small images drawn in two windows
  // at once, and have crashed in Mesa with it; drawing on the CPU keeps out of them.
  cpu_rendering = software_gl();

  content = webkit_user_content_manager_new();
  for (const auto& script : page_scripts) {
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
  }
  return {};
}

namespace {

constexpr std::size_t kMaxRevivals = 3;
constexpr gint64 kRevivalWindow = 60 * G_USEC_PER_SEC;
constexpr char kRevivalStopped[] = "页面意外停止，已多次重新载入失败。请关闭窗口后重新打开。";

}  // namespace

void AppImpl::web_process_ended(WindowImpl& window, WebKitWebProcessTerminationReason reason) {
  window.page_gone = true;
  window.new_page();
  // No page is left to wait for.
  if (window.closing) {
    gtk_widget_destroy(window.window);
    return;
  }
  // Ended on our own request, or while the program ends: nothing to bring back.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || ending || window.closed ||
      window.revival_stopped)
    return;
  const gint64 now = g_get_monotonic_time();
  while (!window.revivals.empty() && now - window.revivals.front() >= kRevivalWindow)
    window.revivals.pop_front();
  if (window.revivals.size() >= kMaxRevivals) {
    // A page that dies again at once would be reloaded in a loop.
    window.revival_stopped = true;
    // Shown by the window itself: a page would need a web process of its own. The view is kept
    // (unparented) for the handlers that still name it until the window goes.
    g_object_ref(window.view);
    gtk_container_remove(GTK_CONTAINER(window.window), GTK_WIDGET(window.view));
    GtkWidget* message = gtk_label_new(kRevivalStopped);
    gtk_label_set_line_wrap(GTK_LABEL(message), TRUE);
    // Opaque: a transparent window shows black where nothing draws.
    GtkCssProvider* style = gtk_css_provider_new();
    gtk_css_provider_load_from_data(
        style, "label { background-color: #ffffff; color: #333333; font-size: 16px; }", -1,
        nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(message), GTK_STYLE_PROVIDER(style),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(style);
    gtk_container_add(GTK_CONTAINER(window.window), message);
    gtk_widget_show(message);
    return;
  }
  window.revivals.push_back(now);
  // The page starts over as on a reload; the load's start gives it a fresh per-page state.
  if (window.local_page())
    webkit_web_view_reload(window.view);
  else
    webkit_web_view_load_uri(window.view, window.home.c_str());
}

Result<std::shared_ptr<Window>> AppImpl::build_window(const WindowOptions& options) {
  if (options.label.empty()) return std::unexpected(err("a window needs a label"));
  if (ending) return std::unexpected(err("the application is ending"));
  if (windows.count(options.label))
    return std::unexpected(err("a window labelled '" + options.label + "' already exists"));
  if (auto ready = ensure_context(); !ready) return std::unexpected(ready.error());

  auto window = std::make_shared<WindowImpl>();
  window->app = this;
  window->name = options.label;
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  window->window = widget;
  GtkWindow* gtk = GTK_WINDOW(widget);
  gtk_window_set_title(gtk, options.title.c_str());
  if (options.inner_size)
    gtk_window_set_default_size(gtk, static_cast<int>(options.inner_size->width),
                                static_cast<int>(options.inner_size->height));
  if (options.min_inner_size) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(options.min_inner_size->width);
    hints.min_height = static_cast<int>(options.min_inner_size->height);
    gtk_window_set_geometry_hints(gtk, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (options.center) gtk_window_set_position(gtk, GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(gtk, options.decorations);
  if (options.transparent) {
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget)))
      gtk_widget_set_visual(widget, visual);
    gtk_widget_set_app_paintable(widget, TRUE);
  }
  if (manifest.window_icon && !manifest.window_icon->rgba.empty()) {
    const Icon& icon = *manifest.window_icon;
    GBytes* pixels = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    gtk_window_set_icon(gtk, pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(pixels);
  }

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  if (cpu_rendering) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_2d_canvas_acceleration(settings, FALSE);
  }
  WebKitWebsitePolicies* policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                   "settings", settings, "website-policies", policies,
                   "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(policies);
  window->view = view;
  if (options.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(view));

  WindowImpl* raw = window.get();
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     if (event != WEBKIT_LOAD_STARTED) return;
                     auto* w = static_cast<WindowImpl*>(data);
                     w->page_gone = false;
                     w->new_page();
                   }),
                   raw);
  g_signal_connect(
      view, "web-process-terminated",
      G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer d) {
        auto* w = static_cast<WindowImpl*>(d);
        w->app->web_process_ended(*w, reason);
      }),
      raw);
  // Pages open no windows of their own; links that leave go through the opener.
  g_signal_connect(view, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }),
                   nullptr);
  g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                     gtk_widget_destroy(static_cast<WindowImpl*>(data)->window);
                   }),
                   raw);
  g_signal_connect(widget, "delete-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* w = static_cast<WindowImpl*>(data);
                     w->app->request_close(*w);
                     return TRUE;
                   }),
                   raw);
  g_signal_connect(widget, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* w = static_cast<WindowImpl*>(data);
                     w->app->window_destroyed(w);
                   }),
                   raw);

  windows[options.label] = window;
  any_window = true;
  std::string url = options.url;
  while (!url.empty() && url.front() == '/') url.erase(0, 1);
  window->home = std::string(kAssetOrigin) + "/" + url;
  webkit_web_view_load_uri(view, window->home.c_str());
  if (options.visible)
    gtk_widget_show_all(widget);
  else
    gtk_widget_show(GTK_WIDGET(view));
  return std::shared_ptr<Window>(window);
}

}  // namespace shell::impl
