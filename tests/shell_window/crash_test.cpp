#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/builder.hpp"

namespace crash_page {
const shell::EmbeddedFiles& files();
}

namespace {

// This process's children whose command name starts with `prefix`.
std::vector<pid_t> children_named(const std::string& prefix) {
  std::vector<pid_t> found;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream children(task.path() / "children");
    for (pid_t pid; children >> pid;) {
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name.starts_with(prefix)) found.push_back(pid);
    }
  }
  return found;
}

struct Observed {
  std::shared_ptr<shell::Channel> channel;
  bool killed = false;
  bool send_failed = false;
  bool timed_out = false;
};

// A channel whose page's web process ended (crashed or killed) refuses further messages, so a
// speech job feeding it stops instead of streaming into nothing.
TEST(ShellChannels, FailOnceTheWebProcessHasEnded) {
  auto root =
      std::filesystem::temp_directory_path() / ("shell-crash-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);

  auto seen = std::make_shared<Observed>();
  shell::Manifest manifest;
  manifest.product_name = "CrashTest";
  manifest.version = "1.0.0";
  manifest.identifier = "test.shell.crash";

  g_timeout_add_seconds(
      120,
      +[](gpointer data) -> gboolean {
        static_cast<Observed*>(data)->timed_out = true;
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      seen.get());

  auto result = shell::Builder()
                    .setup([](shell::App& app) -> shell::Result<void> {
                      shell::WindowOptions options;
                      options.label = "main";
                      options.url = "index.html";
                      options.title = "crash";
                      auto window = app.build_window(options);
                      if (!window) return std::unexpected(window.error());
                      return {};
                    })
                    .invoke_handler([seen](shell::Invocation&& call, shell::App&) {
                      if (call.command == "open_channel") {
                        seen->channel = call.resolve_channel(call.args["events"]);
                        EXPECT_NE(seen->channel, nullptr);
                        if (seen->channel) {
                          EXPECT_TRUE(seen->channel->send(R"({"n":1})"));
                        }
                      } else if (call.command == "end_my_process") {
                        for (pid_t pid : children_named("WebKitWebProces")) {
                          if (::kill(pid, SIGKILL) == 0) seen->killed = true;
                        }
                        // Watch the channel until it refuses, then close the window to end the run.
                        g_timeout_add(
                            50,
                            +[](gpointer data) -> gboolean {
                              auto* observed = static_cast<Observed*>(data);
                              if (observed->channel->send(R"({"n":2})")) return G_SOURCE_CONTINUE;
                              observed->send_failed = true;
                              GList* windows = gtk_window_list_toplevels();
                              for (GList* w = windows; w; w = w->next)
                                gtk_widget_destroy(GTK_WIDGET(w->data));
                              g_list_free(windows);
                              return G_SOURCE_REMOVE;
                            },
                            seen.get());
                      } else {
                        return false;
                      }
                      call.responder->answer(shell::Reply::json("null"));
                      return true;
                    })
                    .run(shell::Context{crash_page::files(), manifest});

  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_FALSE(seen->timed_out);
  EXPECT_TRUE(seen->killed) << "no web process found to end";
  EXPECT_TRUE(seen->send_failed);
  std::filesystem::remove_all(root);
}

}  // namespace
