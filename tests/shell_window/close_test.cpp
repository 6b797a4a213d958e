#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "shell/builder.hpp"
#include "window_test.hpp"

namespace close_page {
const shell::EmbeddedFiles& files();
}

namespace {

using Clock = std::chrono::steady_clock;
const char* const kCases[] = {"settles", "silent", "crashes", "plain", "holds", "holds-briefly"};

struct Observed {
  std::size_t ready = 0;
  Clock::time_point closed_at;
  std::map<std::string, Clock::time_point> destroyed;
  std::atomic<bool> stored{false};
  bool stored_before_destroyed = false;
  std::atomic<bool> stored_long{false}, stored_short{false};
  bool stored_long_before_destroyed = false, stored_short_before_destroyed = false;
  bool hidden_while_held = false;
  bool terminated = false;
  std::atomic<bool> all_gone{false};
  std::atomic<bool> slow_answered{false};
  bool timed_out = false;
};

Observed* seen = nullptr;

GtkWindow* window_titled(const std::string& title) {
  GtkWindow* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next)
    if (title == gtk_window_get_title(GTK_WINDOW(w->data))) found = GTK_WINDOW(w->data);
  g_list_free(windows);
  return found;
}

// Asks every window to close, as the window manager's close button does.
gboolean close_all(gpointer) {
  seen->closed_at = Clock::now();
  for (const char* name : kCases) {
    GtkWindow* window = window_titled(name);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer name) {
                       std::string title = static_cast<const char*>(name);
                       seen->destroyed[title] = Clock::now();
                       if (title == "settles") seen->stored_before_destroyed = seen->stored;
                       if (title == "holds") seen->stored_long_before_destroyed = seen->stored_long;
                       if (title == "holds-briefly")
                         seen->stored_short_before_destroyed = seen->stored_short;
                       if (seen->destroyed.size() == std::size(kCases)) seen->all_gone = true;
                     }),
                     const_cast<char*>(name));
    gtk_window_close(window);
  }
  return G_SOURCE_REMOVE;
}

// Answers `call` from another thread once `after` holds, `delay` later, setting `flag` just
// before.
void answer_later(shell::Invocation& call, std::atomic<bool>& after,
                  std::chrono::milliseconds delay, std::atomic<bool>& flag) {
  std::thread([responder = call.responder, &after, delay, &flag] {
    while (!after) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(delay);
    flag = true;
    responder->answer(shell::Reply::json("null"));
  }).detach();
}

double seconds_after_close(const std::string& name) {
  auto it = seen->destroyed.find(name);
  if (it == seen->destroyed.end()) return -1;
  return std::chrono::duration<double>(it->second - seen->closed_at).count();
}

// A closed window is hidden at once and stays until its page's close handlers have settled: a
// page that stores something first is destroyed only after that call was answered; one that
// never answers goes after the five-second bound; one whose web process ends goes then; one with
// no handlers goes at once. A page that holds the close for a store keeps its window until the
// store is answered, past the bound too, while its other handlers still get the bound at most. A
// call still under way when the last window has gone is answered before the run ends.
TEST(ShellClose, WaitsForThePageBoundedAndForCallsUnderWay) {
  const auto root = window_test::private_folders("shell-close-test");
  // Kept past the test: an answering thread may outlive a run that did not wait for it.
  seen = new Observed();
  window_test::limit_run(120, &seen->timed_out);

  auto result = shell::Builder()
                    .setup([](shell::App& app) -> shell::Result<void> {
                      for (const char* name : kCases) {
                        shell::WindowOptions options;
                        options.label = name;
                        options.title = name;
                        options.url = std::string("index.html?case=") + name;
                        options.inner_size = shell::Size{320, 240};
                        if (auto built = app.build_window(options); !built)
                          return std::unexpected(built.error());
                      }
                      return {};
                    })
                    .invoke_handler([](shell::Invocation&& call, shell::App&) {
                      if (call.command == "ready") {
                        if (++seen->ready == std::size(kCases)) g_idle_add(close_all, nullptr);
                      } else if (call.command == "store") {
                        seen->hidden_while_held =
                            !gtk_widget_get_visible(GTK_WIDGET(window_titled("settles")));
                        static std::atomic<bool> now{true};
                        answer_later(call, now, std::chrono::milliseconds(300), seen->stored);
                        return true;
                      } else if (call.command == "store_long" || call.command == "store_short") {
                        static std::atomic<bool> now{true};
                        bool long_one = call.command == "store_long";
                        answer_later(call, now, std::chrono::milliseconds(long_one ? 6500 : 300),
                                     long_one ? seen->stored_long : seen->stored_short);
                        return true;
                      } else if (call.command == "end_my_process") {
                        GtkWidget* view = gtk_bin_get_child(GTK_BIN(window_titled("crashes")));
                        webkit_web_view_terminate_web_process(WEBKIT_WEB_VIEW(view));
                        seen->terminated = true;
                      } else if (call.command == "slow") {
                        // Answered only after the last window has gone and the loop has ended.
                        answer_later(call, seen->all_gone, std::chrono::milliseconds(500),
                                     seen->slow_answered);
                        return true;
                      } else {
                        return false;
                      }
                      call.responder->answer(shell::Reply::json("null"));
                      return true;
                    })
                    .run(shell::Context{close_page::files(),
                                        window_test::manifest("CloseTest", "test.shell.close")});

  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_FALSE(seen->timed_out);
  EXPECT_TRUE(seen->slow_answered) << "the run ended before the call under way was answered";

  EXPECT_TRUE(seen->hidden_while_held);
  EXPECT_TRUE(seen->stored_before_destroyed);
  EXPECT_GE(seconds_after_close("settles"), 0.3);
  EXPECT_LT(seconds_after_close("settles"), 3.0);

  EXPECT_GE(seconds_after_close("silent"), 4.8);
  EXPECT_LT(seconds_after_close("silent"), 7.0);

  EXPECT_TRUE(seen->terminated);
  EXPECT_GE(seconds_after_close("crashes"), 0.0);
  EXPECT_LT(seconds_after_close("crashes"), 3.0);

  EXPECT_GE(seconds_after_close("plain"), 0.0);
  EXPECT_LT(seconds_after_close("plain"), 2.0);

  EXPECT_TRUE(seen->stored_long_before_destroyed);
  EXPECT_GE(seconds_after_close("holds"), 6.5);
  EXPECT_LT(seconds_after_close("holds"), 8.5);

  EXPECT_TRUE(seen->stored_short_before_destroyed);
  EXPECT_GE(seconds_after_close("holds-briefly"), 4.8);
  EXPECT_LT(seconds_after_close("holds-briefly"), 7.0);
  window_test::remove_folders(root);
}

}  // namespace
