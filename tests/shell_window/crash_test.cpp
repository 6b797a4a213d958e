/*
 * Kills the web process behind a window and checks that the channel to its page then refuses
 * messages. The page's commands set the order: open_channel stores a channel and proves it works,
 * then end_my_process kills the process and starts a timer that sends until a send fails. That
 * failure closes the windows, which ends the run. The handler, the timer and the assertions share
 * one Observed.
 */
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
#include "window_test.hpp"

namespace crash_page {
const shell::EmbeddedFiles& files();
}

namespace {

// This process's children whose command name starts with `prefix`.
std::vector<pid_t> children_named(const std::string& prefix) {
  std::vector<pid_t> found;
  // Linux lists children per thread, under the thread that created them, so looking at one thread
  // alone could miss some.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream children(task.path() / "children");
    for (pid_t pid; children >> pid;) {
      // If the process has ended meanwhile, the file cannot be read, the name stays empty and a
      // non-empty prefix does not match.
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
  const auto root = window_test::private_folders("shell-crash-test");

  auto seen = std::make_shared<Observed>();
  const auto manifest = window_test::manifest("CrashTest", "test.shell.crash");

  window_test::limit_run(120, &seen->timed_out);

  auto result = shell::Builder()
                    .setup(window_test::main_window("crash"))
                    .invoke_handler([seen](shell::Invocation&& call, shell::App&) {
                      if (call.command == "open_channel") {
                        seen->channel = call.resolve_channel(call.args["events"]);
                        EXPECT_NE(seen->channel, nullptr);
                        if (seen->channel) {
                          EXPECT_TRUE(seen->channel->send(R"({"n":1})"));
                        }
                      } else if (call.command == "end_my_process") {
                        // Linux cuts a command name to 15 bytes, so the 16 letters of
                        // WebKitWebProcess lose the last one here.
                        for (pid_t pid : children_named("WebKitWebProces")) {
                          // Stays false when no process matched, which lets the test tell a failed
                          // search from a channel that kept accepting.
                          if (::kill(pid, SIGKILL) == 0) seen->killed = true;
                        }
                        // Watch the channel until it refuses, then close the window to end the run.
                        g_timeout_add(
                            50,
                            +[](gpointer data) -> gboolean {
                              auto* observed = static_cast<Observed*>(data);
                              // The end of the process is noticed some time after the kill, so a
                              // send may still succeed at first; the timer then tries again 50 ms
                              // later.
                              if (observed->channel->send(R"({"n":2})")) return G_SOURCE_CONTINUE;
                              observed->send_failed = true;
                              GList* windows = gtk_window_list_toplevels();
                              for (GList* w = windows; w; w = w->next)
                                gtk_widget_destroy(GTK_WIDGET(w->data));
                              // Frees the list only; the widgets in it belong to GTK.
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
  window_test::remove_folders(root);
}

}  // namespace
