/*
 * Opens a GTK window on an embedded page and checks how long a channel can still be sent on.
 * Commands from the page reach the invoke handler, which resolves and stores one channel per round
 * and keeps what the page reports back. The handler and the assertions share one Observed, read
 * only once run has returned.
 */
#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "shell/builder.hpp"
#include "window_test.hpp"

namespace channel_page {
const shell::EmbeddedFiles& files();
}

namespace {

struct Observed {
  std::map<int, std::shared_ptr<shell::Channel>> channels;  // by page round
  std::map<int, nlohmann::json> received;
  bool old_channel_failed_after_reload = false;
  bool timed_out = false;
};

// One page opens a channel and receives three messages in order; after it reloads, a send on
// its channel fails; after its window closes, so does a send on the new page's channel.
TEST(ShellChannels, OrderedUntilThePageIsGone) {
  const auto root = window_test::private_folders("shell-channel-test");

  auto seen = std::make_shared<Observed>();
  const auto manifest = window_test::manifest("ChannelTest", "test.shell.channels");

  // The timer keeps this raw pointer, so the Observed behind it must live until the event loop has
  // ended.
  window_test::limit_run(120, &seen->timed_out);

  auto result =
      shell::Builder()
          .setup(window_test::main_window("channels"))
          .invoke_handler([seen](shell::Invocation&& call, shell::App&) {
            int round = call.args.value("round", 0);
            if (call.command == "open_channel") {
              // Round 2 comes from the reloaded page, so the stored channel 1 belongs to the page
              // that is gone. The count check comes first because operator[] would insert a null
              // pointer for a missing round.
              if (round == 2 && seen->channels.count(1))
                seen->old_channel_failed_after_reload =
                    !seen->channels[1]->send(R"({"late":true})").has_value();
              auto channel = call.resolve_channel(call.args["events"]);
              EXPECT_NE(channel, nullptr);
              if (!channel) return false;
              // A marker holding the string "7" must resolve to null, not to a channel.
              EXPECT_EQ(call.resolve_channel(nlohmann::json{{"__shellChannel", "7"}}), nullptr);
              for (int n = 1; n <= 3; ++n)
                EXPECT_TRUE(channel->send(nlohmann::json{{"round", round}, {"n", n}}.dump()));
              // Kept beyond this call, so that later rounds and the final assertion can still try
              // to send on it.
              seen->channels[round] = channel;
            } else if (call.command == "received") {
              seen->received[round] = call.args["got"];
            } else {
              return false;
            }
            call.responder->answer(shell::Reply::json("null"));
            return true;
          })
          .run(shell::Context{channel_page::files(), manifest});

  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_FALSE(seen->timed_out);
  for (int round : {1, 2}) {
    nlohmann::json expected = nlohmann::json::array();
    for (int n = 1; n <= 3; ++n) expected.push_back({{"round", round}, {"n", n}});
    EXPECT_EQ(seen->received[round], expected) << "round " << round;
  }
  EXPECT_TRUE(seen->old_channel_failed_after_reload);
  // Stops the test here if round 2 never came, as the next line would dereference a null pointer.
  ASSERT_TRUE(seen->channels.count(2));
  EXPECT_FALSE(seen->channels[2]->send("{}").has_value()) << "the window was closed";
  window_test::remove_folders(root);
}

}  // namespace
