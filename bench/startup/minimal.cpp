// The baseline of the start-up benchmark: the least a WebKitGTK program does to show a built
// page from a custom scheme in one window. Serves the files of the folder given as argument.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>
#include <string>

// Folder that serve() reads from. Request paths begin with a slash, so the two are simply joined.
static std::string root;
// Global because hand_over() has to return it; main sets it before the main loop starts.
static WebKitWebView* view = nullptr;

static const char* type_of(const std::string& path) {
  auto ends = [&](const char* s) {
    // The length test comes first because the unsigned subtraction would wrap for a path shorter
    // than the suffix. A name like app.mjs does not end in ".js", hence the separate test for
    // ".mjs".
    size_t n = std::strlen(s);
    return path.size() >= n && path.compare(path.size() - n, n, s) == 0;
  };
  if (ends(".html")) return "text/html";
  if (ends(".js") || ends(".mjs")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

static void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  gchar* data = nullptr;
  gsize size = 0;
  if (!g_file_get_contents((root + path).c_str(), &data, &size, nullptr)) {
    // A file that cannot be read is answered with the index page. Resetting path also makes
    // type_of() report text/html instead of the type of the missing file.
    path = "/index.html";
    g_file_get_contents((root + path).c_str(), &data, &size, nullptr);
  }
  // The stream takes over the buffer and releases it with g_free, so data must not be freed here.
  // The request holds its own reference to the stream, and the one from creation is dropped below.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(data, static_cast<gssize>(size), g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), type_of(path));
  g_object_unref(stream);
}

// Gives an automation session the view that already exists instead of opening a second one.
static WebKitWebView* hand_over(WebKitAutomationSession*, gpointer) {
  return view;
}

static void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  g_signal_connect(session, "create-web-view", G_CALLBACK(hand_over), nullptr);
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  root = argv[1];
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "shell");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "shell");
  webkit_web_context_register_uri_scheme(context, "shell", serve, nullptr, nullptr);
  bool automation = std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(automation_started), nullptr);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 940);
  // Built with g_object_new because both properties can only be set at construction. WebKit
  // requires the automation flag on a view returned from create-web-view.
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                      "is-controlled-by-automation", automation, nullptr));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // Closing the page destroys the window, whose destroy signal ends gtk_main() and lets main
  // return. The plus sign turns the lambda into the plain function pointer that G_CALLBACK can
  // cast.
  g_signal_connect(
      view, "close",
      G_CALLBACK(+[](WebKitWebView*, gpointer w) { gtk_widget_destroy(GTK_WIDGET(w)); }), window);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(view, "shell://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
