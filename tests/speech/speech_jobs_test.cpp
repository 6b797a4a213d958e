// Speech jobs end to end through the dispatcher: a real Repository holding the connection, a
// loopback speech service, and a channel that records what the page would receive.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../dispatcher/harness.hpp"
#include "commands/speech.hpp"
#include "tts_service.hpp"

namespace zemta::testing {
namespace {

using std::chrono::milliseconds;

// The page's end of one job's channel. It can be told that the page is gone after some
// messages, and it notes whether the job's slot was already free when the closing message came.
class PageChannel : public shell::Channel {
 public:
  explicit PageChannel(std::function<std::size_t()> registered = {}, int gone_after = -1)
      : registered_(std::move(registered)), gone_after_(gone_after) {}

  shell::Result<void> send(std::string json_text) override {
    std::lock_guard lock(mutex_);
    ++attempts_;
    if (gone_after_ >= 0 && attempts_ > gone_after_) {
      cv_.notify_all();
      return std::unexpected(shell::Error{"the page is gone"});
    }
    const auto kind = json::parse(json_text)["kind"];
    if (kind != "audio" && registered_) slot_free_at_close_ = registered_() == 0;
    messages_.push_back(std::move(json_text));
    cv_.notify_all();
    return {};
  }

  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  int attempts() const {
    std::lock_guard lock(mutex_);
    return attempts_;
  }
  std::optional<bool> slot_free_at_close() const {
    std::lock_guard lock(mutex_);
    return slot_free_at_close_;
  }
  // Waits (generously) until `done` holds for the messages or the number of sends.
  bool wait(const std::function<bool(const std::vector<std::string>&, int)>& done,
            milliseconds timeout = milliseconds(60'000)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return done(messages_, attempts_); });
  }
  bool wait_closed() {
    return wait([](const std::vector<std::string>& m, int) {
      return !m.empty() && json::parse(m.back())["kind"] != "audio";
    });
  }
  bool wait_messages(std::size_t n) {
    return wait([n](const std::vector<std::string>& m, int) { return m.size() >= n; });
  }

 private:
  std::function<std::size_t()> registered_;
  int gone_after_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> messages_;
  int attempts_ = 0;
  std::optional<bool> slot_free_at_close_;
};

class SpeechJobsTest : public CommandLayerTest {
 protected:
  void SetUp() override {
    CommandLayerTest::SetUp();
    connection_ = credential_name("tts");
    json connection = {
        {"id", connection_}, {"url", service_.url()},           {"model", "tts-stream"},
        {"type", "TTS"},     {"protocol", "chat-audio-output"}, {"voice", "alloy"}};
    ASSERT_TRUE(repo().save_workspace({{"connections", {connection}}}));
    ASSERT_TRUE(repo().set_secret(connection_, "sk-test"));
  }
  void TearDown() override {
    // Leave no job running into the next test, nor past the application handle: a job's task
    // holds its channel until its very end, even after a cancel.
    for (const auto& id : started_) call(app(), "cancel_speech", {{"requestId", id}});
    for (const auto& events : channels_) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (events.use_count() > 1 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(milliseconds(10));
      EXPECT_EQ(events.use_count(), 1) << "a job's task is still running";
    }
    (void)repo().set_secret(connection_, "");
    CommandLayerTest::TearDown();
  }

  std::size_t registered() {
    auto guard = app().state<SpeechJobs>().jobs.lock();
    return guard ? (*guard)->size() : 99;
  }
  std::shared_ptr<PageChannel> channel(int gone_after = -1) {
    return std::make_shared<PageChannel>([this] { return registered(); }, gone_after);
  }
  shell::Reply start(const std::string& id, std::shared_ptr<PageChannel> events,
                     std::string text = "你好", std::string window = "main",
                     std::string connection = "") {
    started_.push_back(id);
    channels_.push_back(events);
    return call(app(), "start_speech",
                {{"connectionId", connection.empty() ? connection_ : connection},
                 {"requestId", id},
                 {"text", text},
                 {"voice", ""},
                 {"events", {{shell::kChannelKey, 1}}}},
                {.window = window, .channel = std::move(events)});
  }
  shell::Reply cancel(const std::string& id, std::string window = "main") {
    return call(app(), "cancel_speech", {{"requestId", id}}, {.window = window});
  }

  // A stream of `count` deltas, `gap` apart, the first after `first`.
  void stream(int count, milliseconds gap, milliseconds first = milliseconds(0)) {
    std::vector<Piece> script;
    for (int i = 0; i < count; ++i)
      script.push_back({i == 0 ? first : gap, audio_event("QUJD" + std::to_string(i) + "==")});
    script.push_back({milliseconds(0), kDone});
    service_.answer(script);
  }

  TtsService service_;
  std::string connection_;
  std::vector<std::string> started_;
  std::vector<std::shared_ptr<PageChannel>> channels_;
};

const std::string kId = "7d444840-9dc0-11d1-b245-5ffdce74fad2";
const std::string kTooMany = "语音任务过多，请先结束其他播放";

std::string nth_id(int n) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "00000000-0000-4000-8000-%012d", n);
  return buffer;
}

TEST_F(SpeechJobsTest, AJobSendsAllItsAudioThenOneDone) {
  stream(200, milliseconds(2), milliseconds(1'500));
  auto events = channel();
  ASSERT_TRUE(is_json(start(kId, events), "null"));
  ASSERT_TRUE(events->wait_closed());
  const auto messages = events->messages();
  ASSERT_EQ(messages.size(), 201u);
  for (int i = 0; i < 200; ++i)
    EXPECT_EQ(messages[i], R"({"kind":"audio","data":"QUJD)" + std::to_string(i) + R"(=="})");
  const json done = json::parse(messages.back());
  EXPECT_EQ(messages.back().rfind(R"({"kind":"done","firstChunkMs":)", 0), 0u) << messages.back();
  ASSERT_TRUE(done["firstChunkMs"].is_number_unsigned());
  // The first audio came 1.5 s after the request.
  EXPECT_GE(done["firstChunkMs"].get<std::uint64_t>(), 1'500u);
  EXPECT_LT(done["firstChunkMs"].get<std::uint64_t>(), 4'000u);
  EXPECT_EQ(events->slot_free_at_close(), true);
  EXPECT_EQ(registered(), 0u);
}

TEST_F(SpeechJobsTest, FailuresOfTheWorkArriveAsOneErrorMessage) {
  service_.answer({{milliseconds(0), text_event("只有文字") + kDone}});
  struct Case {
    std::string text;
    std::string connection;
    std::string message;
  };
  const Case cases[] = {
      {"你好", "no-such-connection", "找不到已保存的模型连接"},
      {" \n ", "", "语音文本为空或过长，请按段生成"},
      {"你好", "", "服务未返回可用音频"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto events = channel();
    ASSERT_TRUE(is_json(start(nth_id(++n), events, c.text, "main", c.connection), "null"));
    ASSERT_TRUE(events->wait_closed());
    const std::string expected = R"({"kind":"error","message":")" + c.message + "\"}";
    EXPECT_EQ(events->messages(), std::vector<std::string>{expected});
    EXPECT_EQ(events->slot_free_at_close(), true);
  }
}

TEST_F(SpeechJobsTest, StartRefusalsRegisterNothingAndLeaveTheChannelSilent) {
  stream(3, milliseconds(60'000));  // jobs that stay running until cancelled
  std::vector<std::shared_ptr<PageChannel>> running;
  for (int i = 1; i <= 4; ++i) {
    running.push_back(channel());
    ASSERT_TRUE(is_json(start(nth_id(i), running.back()), "null"));
  }
  struct Case {
    std::string id;
    std::string window;
    std::string answer;
  };
  std::string upper = nth_id(2);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const Case cases[] = {
      {nth_id(5), "main", kTooMany},
      {nth_id(3), "main", kTooMany},
      {"urn:uuid:" + upper, "main", kTooMany},
      {nth_id(5), "presentation", kMainOnly},
      {" " + nth_id(5), "main", "语音任务标识无效"},
      {"", "main", "语音任务标识无效"},
  };
  std::vector<std::shared_ptr<PageChannel>> refused;
  for (const auto& c : cases) {
    refused.push_back(channel());
    EXPECT_TRUE(is_error(start(c.id, refused.back(), "你好", c.window), c.answer)) << c.id;
  }
  EXPECT_EQ(registered(), 4u);

  // Once one of the four has closed, the next start finds its slot.
  ASSERT_TRUE(is_json(cancel(nth_id(1)), "null"));
  EXPECT_EQ(registered(), 3u);
  ASSERT_TRUE(is_json(start(nth_id(5), channel()), "null"));
  EXPECT_EQ(registered(), 4u);
  ASSERT_TRUE(is_error(start(nth_id(6), channel()), kTooMany));

  std::this_thread::sleep_for(milliseconds(300));
  for (const auto& ch : refused) EXPECT_EQ(ch->attempts(), 0);
}

TEST_F(SpeechJobsTest, CancelAnswersNullForAnyWellFormedId) {
  EXPECT_TRUE(is_json(cancel(nth_id(9)), "null"));  // never started
  EXPECT_TRUE(is_error(cancel("not-a-uuid"), "语音任务标识无效"));
  EXPECT_TRUE(is_error(cancel("{" + nth_id(9) + "}x"), "语音任务标识无效"));
  EXPECT_TRUE(is_error(cancel(nth_id(9), "presentation"), kMainOnly));

  service_.answer({{milliseconds(0), audio_event("QUFB") + kDone}});
  auto events = channel();
  ASSERT_TRUE(is_json(start(kId, events), "null"));
  ASSERT_TRUE(events->wait_closed());
  EXPECT_TRUE(is_json(cancel(kId), "null"));  // already ended
  // The id is free again: the same UUID, spelt another way, starts a new job.
  std::string digits;
  for (char c : kId)
    if (c != '-') digits += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto again = channel();
  ASSERT_TRUE(is_json(start(digits, again), "null"));
  ASSERT_TRUE(again->wait_closed());
}

TEST_F(SpeechJobsTest, ACancelRightAfterStartLeavesTheChannelSilent) {
  stream(3, milliseconds(10));
  std::vector<std::shared_ptr<PageChannel>> channels;
  for (int i = 1; i <= 8; ++i) {  // one after another, each cancelled before it could look up
    channels.push_back(channel());
    ASSERT_TRUE(is_json(start(nth_id(i), channels.back()), "null"));
    ASSERT_TRUE(is_json(cancel(nth_id(i)), "null"));
    EXPECT_EQ(registered(), 0u);
  }
  std::this_thread::sleep_for(milliseconds(1'000));
  for (const auto& ch : channels) EXPECT_EQ(ch->attempts(), 0);
}

TEST_F(SpeechJobsTest, ACancelMidStreamEndsTheTransferAndSendsNothingMore) {
  // Three deltas, then a long pause: only a cancel of the transfer itself ends it early.
  service_.answer({{milliseconds(0), audio_event("QUFB")},
                   {milliseconds(50), audio_event("QkJC")},
                   {milliseconds(50), audio_event("Q0ND")},
                   {milliseconds(60'000), audio_event("RERE") + kDone}});
  auto events = channel();
  ASSERT_TRUE(is_json(start(kId, events), "null"));
  ASSERT_TRUE(events->wait_messages(3));
  ASSERT_TRUE(is_json(cancel(kId), "null"));
  const auto at_cancel = events->attempts();
  EXPECT_EQ(registered(), 0u);  // the slot is free at once
  // The service sees the client go away at once, not at the next delta or the time-out.
  EXPECT_TRUE(service_.wait_for_hang_up(milliseconds(5'000)));
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_EQ(events->attempts(), at_cancel);
  for (const auto& message : events->messages()) EXPECT_EQ(json::parse(message)["kind"], "audio");
}

// A cancelled job's task removes no entry: by then the id may belong to a new job.
TEST_F(SpeechJobsTest, AnIdStartedAgainAfterACancelBelongsToTheNewJob) {
  stream(3, milliseconds(60'000));
  for (int round = 0; round < 10; ++round) {
    auto first = channel();
    ASSERT_TRUE(is_json(start(kId, first), "null"));
    ASSERT_TRUE(is_json(cancel(kId), "null"));
    auto second = channel();
    ASSERT_TRUE(is_json(start(kId, second), "null"));
    // The first job's task has ended once only this test holds its channel.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (first.use_count() > 2 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(milliseconds(5));
    EXPECT_EQ(registered(), 1u) << "round " << round;
    EXPECT_TRUE(is_error(start(kId, channel()), kTooMany));
    ASSERT_TRUE(is_json(cancel(kId), "null"));
    EXPECT_EQ(registered(), 0u);
  }
}

TEST_F(SpeechJobsTest, APageThatIsGoneEndsTheJobAtTheFirstFailedSend) {
  stream(100, milliseconds(50));
  auto events = channel(/*gone_after=*/2);
  ASSERT_TRUE(is_json(start(kId, events), "null"));
  // Two audio messages arrive, the third send fails, then the closing message is attempted.
  ASSERT_TRUE(events->wait([](const auto&, int attempts) { return attempts >= 4; }));
  EXPECT_TRUE(service_.wait_for_hang_up(milliseconds(5'000)));
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(events->attempts(), 4);
  EXPECT_EQ(events->messages().size(), 2u);
  EXPECT_EQ(registered(), 0u);
  ASSERT_TRUE(is_json(start(nth_id(1), channel()), "null"));  // the slot is free for the next
}

// A page channel whose first closing message cannot be sent: the send throws, as a failed
// allocation would, instead of reporting a failure.
class ThrowingCloseChannel : public PageChannel {
 public:
  using PageChannel::PageChannel;
  shell::Result<void> send(std::string json_text) override {
    if (json::parse(json_text)["kind"] != "audio" && !thrown_.exchange(true))
      throw std::bad_alloc();
    return PageChannel::send(std::move(json_text));
  }

 private:
  std::atomic<bool> thrown_{false};
};

TEST_F(SpeechJobsTest, ATaskThatThrowsClosesWithTheLocalFailureAndFreesItsSlot) {
  stream(2, milliseconds(1));
  auto events = std::make_shared<ThrowingCloseChannel>([this] { return registered(); });
  ASSERT_TRUE(is_json(start(kId, events), "null"));
  ASSERT_TRUE(events->wait_closed());
  const auto messages = events->messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages.back(), R"({"kind":"error","message":"本地任务执行失败，请重试"})");
  EXPECT_EQ(events->slot_free_at_close(), true);

  auto next = channel();
  ASSERT_TRUE(is_json(start(nth_id(1), next), "null"));
  ASSERT_TRUE(next->wait_closed());
  EXPECT_EQ(json::parse(next->messages().back())["kind"], "done");
}

}  // namespace
}  // namespace zemta::testing
