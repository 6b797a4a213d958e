// Storage commands while model calls wait on a service that does not answer: a loopback service
// that takes every request and holds it until the test lets it go.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "harness.hpp"
#include "runtime/runtime.hpp"
#include "support/gate.hpp"
#include "support/loopback_server.hpp"

namespace zemta::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Handlers count each request by path, then block on one shared gate. wait_held tells the test
// that requests have truly arrived, and release lets them all finish with the same canned
// completion.
class HungService {
 public:
  // Must exceed the number of requests a test holds at once; a request beyond it would queue
  // uncounted and wait_held would not see it.
  static constexpr std::size_t kServerThreads = 260;

  HungService() {
    // One server thread per held request, so every request reaches a handler and is counted.
    server_.server.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
    auto hold = [this](const httplib::Request& req, httplib::Response& res) {
      {
        // Counting comes before the wait on the gate; the other way round, wait_held could not see
        // a request until it had been let go. The lock covers only the count, so held handlers do
        // not block one another.
        std::lock_guard lock(mutex_);
        ++held_[req.path];
      }
      cv_.notify_all();
      // The limit bounds the hold even if a test never calls release().
      gate_.wait(seconds(60));
      res.set_content(R"({"choices":[{"message":{"content":"迟到的答复"}}]})", "application/json");
    };
    server_.server.Post("/v1/chat/completions", hold);
    server_.server.Post("/v1/audio/speech", hold);
    server_.start();
  }
  // Answers what is held before the server stops: stopping waits for its handlers.
  ~HungService() { release(); }

  std::string url() const { return server_.url("/v1"); }
  void release() { gate_.release(); }
  bool wait_held(const std::string& path, std::size_t n) {
    std::unique_lock lock(mutex_);
    // The count is of arrivals and never goes down, so it still includes requests already
    // answered. A path not yet seen is created with zero, which is why the predicate needs the
    // lock. Returns false after 60 seconds.
    return cv_.wait_for(lock, seconds(60), [&] { return held_[path] >= n; });
  }

 private:
  Gate gate_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, std::size_t> held_;
  // Declared last so that it is destroyed first: its handlers use the gate, mutex, condition
  // variable and map above.
  LoopbackServer server_;
};

// Adds one LLM and one TTS connection, both pointing at the silent service. The service starts as
// the fixture is constructed, so its URL is known by the time SetUp stores the connections.
class HungServicesTest : public CommandLayerTest {
 protected:
  void SetUp() override {
    CommandLayerTest::SetUp();
    llm_ = credential_name("llm");
    tts_ = credential_name("tts");
    // The outer braces become a JSON array of two objects. Each id doubles as the name its secret
    // is stored under and as the connectionId the commands pass.
    connections_ = {
        {{"id", llm_}, {"url", service_.url()}, {"model", "m"}, {"type", "LLM"}},
        {{"id", tts_},
         {"url", service_.url()},
         {"model", "tts"},
         {"type", "TTS"},
         {"protocol", "audio-speech"}},
    };
    ASSERT_TRUE(repo().save_workspace({{"connections", connections_}}));
    ASSERT_TRUE(repo().set_secret(llm_, "sk-llm"));
    ASSERT_TRUE(repo().set_secret(tts_, "sk-tts"));
  }
  void TearDown() override {
    // Includes other_, which the first test saves through a command. This runs before the base
    // TearDown because that drops the repository.
    for (const auto& name : {llm_, tts_, other_}) (void)repo().set_secret(name, "");
    CommandLayerTest::TearDown();
  }

  HungService service_;
  std::string llm_, tts_, other_ = credential_name("other");
  json connections_;
};

// Fills the runtime with held completions and adds four speech jobs, then starts six storage
// commands that share one five-second deadline. Speed is checked while the service is silent;
// contents are checked after it is released.
TEST_F(HungServicesTest, StorageCommandsAnswerWhileMoreModelCallsWaitThanThereAreWorkers) {
  ASSERT_TRUE(repo().put_pdf("deck-held", pdf_bytes()));
  const std::size_t workers = runtime::Runtime::shared().async_threads();

  std::vector<PendingCall> completions;
  // Six more than the runtime has async threads: with 8 threads, 14 calls are started. If a
  // waiting call occupied a thread, none would be left for storage work.
  for (std::size_t i = 0; i < workers + 6; ++i) {
    completions.push_back(start_call(
        app(), "complete_text",
        {{"connectionId", llm_}, {"messages", {{{"role", "user"}, {"content", "在吗"}}}}}));
  }
  ASSERT_TRUE(service_.wait_held("/v1/chat/completions", workers));
  std::vector<std::string> jobs;
  std::vector<std::shared_ptr<RecordingChannel>> channels;
  for (int i = 1; i <= 4; ++i) {
    char id[40];
    // For i = 1 the id ends in 000000000001. Its 36 characters and the terminator fit the 40-byte
    // buffer.
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    jobs.push_back(id);
    channels.push_back(std::make_shared<RecordingChannel>());
    // The reply is awaited while the service holds its requests, so start_speech has to answer
    // without waiting for the audio.
    ASSERT_TRUE(is_json(call(app(), "start_speech",
                             {{"connectionId", tts_},
                              {"requestId", id},
                              {"text", "稍等"},
                              {"voice", "alloy"},
                              {"events", {{shell::kChannelKey, 1}}}},
                             {.channel = channels.back()}),
                        "null"));
  }

  // The marker makes this differ from the workspace SetUp stored, so the last load_workspace shows
  // that the save took effect.
  json saved = {{"connections", connections_}, {"marker", 1}};
  struct Expected {
    std::string command;
    json args;
    std::function<bool(const shell::Reply&)> good;
  };
  const std::vector<Expected> table = {
      {"load_workspace", json::object(),
       [](const shell::Reply& r) { return r.kind == shell::Reply::Kind::Json; }},
      {"save_workspace",
       {{"workspace", saved}},
       [](const shell::Reply& r) { return is_json(r, "null"); }},
      {"has_credential", {{"id", llm_}}, [](const shell::Reply& r) { return is_json(r, "true"); }},
      {"save_credential",
       {{"id", other_}, {"secret", "s"}},
       [](const shell::Reply& r) { return is_json(r, "null"); }},
      {"save_pdf",
       {{"id", "deck-new"}, {"bytes", byte_array(pdf_bytes())}},
       [](const shell::Reply& r) { return is_json(r, "null"); }},
      {"load_pdf",
       {{"id", "deck-held"}},
       [](const shell::Reply& r) { return r.bytes == pdf_bytes(); }},
  };
  // Generous: an unblocked storage call takes milliseconds, a held one the service's time-out.
  const auto deadline = std::chrono::steady_clock::now() + seconds(5);
  std::vector<PendingCall> storage;
  // All are started before any is waited for, so they are in flight together.
  for (const auto& row : table) storage.push_back(start_call(app(), row.command, row.args));
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto left =
        std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    // Each row gets what remains of the shared deadline: if the first takes 2 seconds, the next
    // has 3. Once it has passed, the clamp to zero turns the wait into a poll, so a call that has
    // already answered still passes.
    EXPECT_TRUE(storage[i].answered_within(std::max(left, milliseconds(0))))
        << table[i].command << " waited behind " << completions.size() << " held model calls";
  }

  // Let everything go, then check what the held calls finally answered.
  for (const auto& id : jobs)
    EXPECT_TRUE(is_json(call(app(), "cancel_speech", {{"requestId", id}}), "null"));
  service_.release();
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_TRUE(table[i].good(storage[i].get().reply)) << table[i].command;
  }
  for (auto& completion : completions) {
    EXPECT_TRUE(is_json(completion.get().reply, R"("迟到的答复")"));
  }
  // Every earlier storage call has been collected by now, so the new workspace is the only
  // acceptable answer.
  EXPECT_TRUE(is_json(call(app(), "load_workspace"), saved.dump()));
  for (const auto& events : channels) {
    const auto until = std::chrono::steady_clock::now() + seconds(60);
    // A count of 1 means only the vector still holds the channel. Waiting for that before reading
    // messages rules out a late send from a running job.
    while (events.use_count() > 1 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(milliseconds(10));
    EXPECT_EQ(events.use_count(), 1) << "a speech job's task is still running";
    // Cancelled before the service answered: the page hears nothing of these jobs.
    EXPECT_TRUE(events->messages().empty());
  }
}

// Holds 200 completions on the silent service, then makes one completion and one speech job
// against a second, responsive server. Polling the held calls afterwards shows that the quick
// answers really overtook them.
TEST_F(HungServicesTest, CallsToAWorkingServiceGoThroughWhileManyWaitOnASilentOne) {
  constexpr std::size_t kHeld = 200;
  // Leaves at least ten server threads spare, so the silent service itself cannot be what limits
  // the count: 210 is within 260.
  static_assert(kHeld + 10 <= HungService::kServerThreads);
  LoopbackServer working([](httplib::Server& server) {
    server.Post("/v1/chat/completions", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"choices":[{"message":{"content":"马上到"}}]})", "application/json");
    });
    server.Post("/v1/audio/speech", [](const httplib::Request&, httplib::Response& res) {
      // The explicit length keeps the zero bytes; built from the literal alone, the string would
      // end after four bytes.
      res.set_content(std::string("ID3\x03\0\0\0\0\0\0", 10), "audio/mpeg");
    });
  });
  const std::string llm = credential_name("llm-working"), tts = credential_name("tts-working");
  // Extends a copy, so the workspace saved below still has the silent connections the held calls
  // name.
  json connections = connections_;
  connections.push_back(
      {{"id", llm}, {"url", working.url("/v1")}, {"model", "m"}, {"type", "LLM"}});
  connections.push_back({{"id", tts},
                         {"url", working.url("/v1")},
                         {"model", "tts"},
                         {"type", "TTS"},
                         {"protocol", "audio-speech"}});
  ASSERT_TRUE(repo().save_workspace({{"connections", connections}}));
  ASSERT_TRUE(repo().set_secret(llm, "sk-a"));
  ASSERT_TRUE(repo().set_secret(tts, "sk-b"));

  std::vector<PendingCall> held;
  for (std::size_t i = 0; i < kHeld; ++i) {
    held.push_back(start_call(
        app(), "complete_text",
        {{"connectionId", llm_}, {"messages", {{{"role", "user"}, {"content", "在吗"}}}}}));
  }
  // Every one of them is on the wire at once: none waits for a thread behind the others.
  EXPECT_TRUE(service_.wait_held("/v1/chat/completions", kHeld));

  auto completion =
      start_call(app(), "complete_text",
                 {{"connectionId", llm}, {"messages", {{{"role", "user"}, {"content", "你好"}}}}});
  auto events = std::make_shared<RecordingChannel>();
  ASSERT_TRUE(is_json(call(app(), "start_speech",
                           {{"connectionId", tts},
                            {"requestId", "00000000-0000-4000-8000-000000000099"},
                            {"text", "开始"},
                            {"voice", "alloy"},
                            {"events", {{shell::kChannelKey, 1}}}},
                           {.channel = events}),
                      "null"));
  // Both arrive while the silent service still holds every call (it lets go only below).
  ASSERT_TRUE(completion.answered_within(seconds(30)));
  EXPECT_TRUE(is_json(completion.get().reply, R"("马上到")"));
  const auto until = std::chrono::steady_clock::now() + seconds(30);
  // Messages arrive from the job after start_speech has replied, so poll until both are there or
  // 30 seconds pass. The size check that follows also catches a surplus message seen by then.
  while (events->messages().size() < 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(milliseconds(5));
  const auto messages = events->messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_TRUE(json::parse(messages[0])["kind"] == "audio") << messages[0];
  EXPECT_TRUE(json::parse(messages[1])["kind"] == "done") << messages[1];
  // A zero wait only polls. It has to come before release(), after which the held calls may be
  // answered at any moment.
  for (auto& call : held) EXPECT_FALSE(call.answered_within(milliseconds(0)));

  service_.release();
  for (auto& call : held) EXPECT_TRUE(is_json(call.get().reply, R"("迟到的答复")"));
  // These two names are local to the test, so TearDown's list does not cover them.
  for (const auto& name : {llm, tts}) (void)repo().set_secret(name, "");
}

}  // namespace
}  // namespace zemta::testing
