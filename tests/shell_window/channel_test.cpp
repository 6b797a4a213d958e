#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "shell/builder.hpp"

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
  auto root =
      std::filesystem::temp_directory_path() / ("shell-channel-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);

  auto seen = std::make_shared<Observed>();
  shell::Manifest manifest;
  manifest.product_name = "ChannelTest";
  manifest.version = "1.0.0";
  manifest.identifier = "test.shell.channels";

  g_timeout_add_seconds(
      120,
      +[](gpointer data) -> gboolean {
        static_cast<Observed*>(data)->timed_out = true;
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      seen.get());

  auto result =
      shell::Builder()
          .setup([](shell::App& app) -> shell::Result<void> {
            shell::WindowOptions options;
            options.label = "main";
            options.url = "index.html";
            options.title = "channels";
            auto window = app.build_window(options);
            if (!window) return std::unexpected(window.error());
            return {};
          })
          .invoke_handler([seen](shell::Invocation&& call, shell::App&) {
            int round = call.args.value("round", 0);
            if (call.command == "open_channel") {
              if (round == 2 && seen->channels.count(1))
                seen->old_channel_failed_after_reload =
                    !seen->channels[1]->send(R"({"late":true})").has_value();
              auto channel = call.resolve_channel(call.args["events"]);
              EXPECT_NE(channel, nullptr);
              if (!channel) return false;
              EXPECT_EQ(call.resolve_channel(nlohmann::json{{"__shellChannel", "7"}}), nullptr);
              for (int n = 1; n <= 3; ++n)
                EXPECT_TRUE(channel->send(nlohmann::json{{"round", round}, {"n", n}}.dump()));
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
  ASSERT_TRUE(seen->channels.count(2));
  EXPECT_FALSE(seen->channels[2]->send("{}").has_value()) << "the window was closed";
  std::filesystem::remove_all(root);
}

}  // namespace
