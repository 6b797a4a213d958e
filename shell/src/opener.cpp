/*
 * Builds a plugin that adds the link-click script to pages and opens a URL with the desktop's
 * default handler, once the argument proves to be a string and the scope check passes for the
 * calling window.
 */
#include <gio/gio.h>

#include "page_scripts.hpp"
#include "shell/builder.hpp"
#include "shell/serving.hpp"

namespace shell::plugins {

Plugin opener() {
  Plugin plugin;
  plugin.name = "opener";
  plugin.page_scripts = {scripts::link_clicks()};
  plugin.operations["open_url"] = [](const OperationCall& call) {
    auto url = call.args.find("url");
    if (url == call.args.end() || !url->is_string())
      return Reply::error("opener.open_url: expected a url");
    std::string target = url->get<std::string>();
    if (!url_in_opener_scope(call.manifest, call.window_label, target))
      return Reply::error("opener: " + target + " is not allowed");
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(target.c_str(), nullptr, &error)) {
      // The message is copied out first, because freeing the GError frees its text.
      std::string message = error ? error->message : "no handler";
      if (error) g_error_free(error);
      return Reply::error("opener: " + message);
    }
    return Reply::json("null");
  };
  return plugin;
}

}  // namespace shell::plugins
