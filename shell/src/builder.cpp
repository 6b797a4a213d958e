// The application builder: plugins, setup hook and command handler, then the event loop.

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app_impl.hpp"
#include "page_scripts.hpp"
#include "shell/builder.hpp"

namespace shell {
namespace {

using impl::AppImpl;
using impl::err;

// Runs once, inside the event loop. A failing hook ends the process at once with status 1, without
// running destructors, so the message is flushed first.
gboolean run_setup(gpointer data) {
  auto* app = static_cast<AppImpl*>(data);
  if (app->setup) {
    auto done = app->setup(*app);
    if (!done) {
      std::fprintf(stderr, "setup failed: %s\n", done.error().message.c_str());
      std::fflush(stderr);
      std::_Exit(1);
    }
  }
  // The loop otherwise ends when the last window is destroyed, which cannot happen if setup built
  // none.
  if (app->windows.empty()) gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

struct Builder::Parts {
  std::vector<Plugin> plugins;
  SetupHook setup;
  CommandHandler handler;
  BodyDecoding decoding = BodyDecoding::BeforeHandler;
};

Builder::Builder() : parts_(std::make_unique<Parts>()) {}
// Defaulted here rather than in the class, because destroying or moving the parts needs their
// complete type.
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::plugin(Plugin plugin) {
  parts_->plugins.push_back(std::move(plugin));
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  parts_->setup = std::move(hook);
  return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler, BodyDecoding decoding) {
  parts_->handler = std::move(handler);
  parts_->decoding = decoding;
  return *this;
}

// Hands the collected parts to the application and blocks until the loop ends. The parts are moved
// out, so a builder serves for one run.
Result<void> Builder::run(Context context) {
  if (context.manifest.identifier.empty())
    return std::unexpected(err("the manifest has no application identifier"));
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(err("cannot open the display"));
  g_set_prgname(context.manifest.product_name.c_str());
  g_set_application_name(context.manifest.product_name.c_str());

  // Lives until the process ends: commands running on other threads hold references to it.
  auto* app = new AppImpl();
  // The names above are read from the manifest before this move, and the policy below from its new
  // place.
  app->manifest = std::move(context.manifest);
  app->assets = std::move(context.assets);
  app->plugins = std::move(parts_->plugins);
  app->setup = std::move(parts_->setup);
  app->handler = std::move(parts_->handler);
  app->decoding = parts_->decoding;
  app->automation = std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
  app->page_scripts = {scripts::core(), scripts::drag_region()};
  for (const auto& plugin : app->plugins)
    app->page_scripts.insert(app->page_scripts.end(), plugin.page_scripts.begin(),
                             plugin.page_scripts.end());
  std::vector<std::string> hashes;
  // Done once the plugins' scripts are in the list, so that the policy has a hash for each page
  // script.
  for (const auto& script : app->page_scripts) hashes.push_back(script_hash_source(script));
  app->csp = build_csp(app->manifest.csp, hashes);

  // Queued rather than called, so that setup runs in a loop that `gtk_main_quit` can end, and
  // ahead of tasks queued at default priority.
  g_idle_add_full(G_PRIORITY_HIGH, run_setup, app, nullptr);
  gtk_main();
  app->finish_calls();
  return {};
}

}  // namespace shell
