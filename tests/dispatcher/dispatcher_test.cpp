/*
 * Tests the path of a call through the dispatcher: the name is matched, the arguments are decoded,
 * the calling window is checked, and only then does the command run. Calls go in through the
 * harness, which captures the reply and the thread that gave it. Refusals are checked twice, by
 * their text and by the absence of any effect on the repository, windows, events or channel. Later
 * tests cover threading: which commands answer within the call, where bodies are decoded, and that
 * a slow call does not hold up another.
 */
#include <sqlite3.h>

#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"

namespace zemta::testing {
namespace {

using shell::Reply;

class DispatcherTest : public CommandLayerTest {};

TEST_F(DispatcherTest, NamesMatchExactlyAndUnknownOnesAreLeftToTheShell) {
  // Near misses of real names: other capitals, a trailing space, camel case, the empty name, and a
  // name that belongs to a plugin.
  for (const char* name : {"Load_workspace", "LOAD_PDF", "get_Presentation", "load_workspace ", "",
                           "loadWorkspace", "plugin:opener|open_url"}) {
    auto answered = std::make_shared<bool>(false);
    shell::Invocation invocation;
    invocation.command = name;
    invocation.window_label = "main";
    invocation.responder =
        std::make_shared<shell::Responder>([answered](Reply) { *answered = true; });
    // A second reference, so the responder can still be examined whatever happens to the
    // invocation.
    auto responder = invocation.responder;
    // std::move only permits the dispatcher to take the call. When it returns false it must not
    // have done so, or the shell would have nothing left to answer with.
    EXPECT_FALSE(zemta::dispatch(std::move(invocation), app())) << name;
    // Untouched: the shell still holds the call and answers it itself.
    EXPECT_EQ(invocation.command, name);
    EXPECT_FALSE(responder->answered()) << name;
  }
}

// The steps build on one another: each save is followed by a read that depends on it, and the
// reads before the saves show the empty state.
TEST_F(DispatcherTest, EveryStorageAndAudienceCommandWorksFromTheMainWindow) {
  auto secret_name = credential_name("main");
  const auto pdf = pdf_bytes();
  EXPECT_TRUE(is_json(call(app(), "load_workspace"), "null"));
  EXPECT_TRUE(
      is_json(call(app(), "save_workspace", {{"workspace", {{"b", 1}, {"a", 2}}}}), "null"));
  EXPECT_TRUE(is_json(call(app(), "load_workspace"), R"({"a":2,"b":1})"));
  EXPECT_TRUE(
      is_json(call(app(), "save_pdf", {{"id", "deck-1"}, {"bytes", byte_array(pdf)}}), "null"));
  auto loaded = call(app(), "load_pdf", {{"id", "deck-1"}});
  EXPECT_EQ(loaded.kind, Reply::Kind::Bytes);
  EXPECT_EQ(loaded.bytes, pdf);
  EXPECT_TRUE(is_json(call(app(), "has_credential", {{"id", secret_name}}), "false"));
  EXPECT_TRUE(
      is_json(call(app(), "save_credential", {{"id", secret_name}, {"secret", "s3"}}), "null"));
  EXPECT_TRUE(is_json(call(app(), "has_credential", {{"id", secret_name}}), "true"));
  // An empty secret removes the entry, so the test leaves no credential behind.
  EXPECT_TRUE(
      is_json(call(app(), "save_credential", {{"id", secret_name}, {"secret", ""}}), "null"));
  EXPECT_TRUE(is_json(call(app(), "get_presentation"), "null"));
  EXPECT_TRUE(is_json(call(app(), "update_presentation", {{"payload", {{"page", 0}}}}), "null"));
  EXPECT_TRUE(is_json(call(app(), "get_presentation"), R"({"page":0})"));
  EXPECT_TRUE(is_json(call(app(), "open_presentation"), "null"));
  EXPECT_NE(app().get_window("presentation"), nullptr);
}

// The twelve guarded commands, each with arguments that would succeed (or change something)
// from the main window.
std::vector<std::pair<std::string, json>> guarded_calls(const std::string& secret_name) {
  json pdf = byte_array(pdf_bytes());
  // The arguments have to decode, because decoding comes before the window check; otherwise a call
  // would be refused for the wrong reason. get_presentation and load_pdf are left out, as the
  // audience window may use them.
  return {
      {"complete_text",
       {{"connectionId", "c1"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}}},
      {"start_speech",
       {{"connectionId", "c1"},
        {"requestId", "7c9e6679-7425-40de-944b-e07fc1f90ae7"},
        {"text", "hello"},
        {"voice", "alloy"},
        {"events", {{shell::kChannelKey, 1}}}}},
      {"cancel_speech", {{"requestId", "7c9e6679-7425-40de-944b-e07fc1f90ae7"}}},
      {"transcribe_audio", {{"connectionId", "c1"}, {"format", "wav"}, {"audio", "AAAA"}}},
      {"test_feishu_credentials", {{"appId", "cli_a1b2c3"}}},
      {"load_workspace", json::object()},
      {"save_workspace", {{"workspace", {{"projects", json::array()}}}}},
      {"save_pdf", {{"id", "deck-1"}, {"bytes", pdf}}},
      {"save_credential", {{"id", secret_name}, {"secret", "top"}}},
      {"has_credential", {{"id", secret_name}}},
      {"open_presentation", json::object()},
      {"update_presentation", {{"payload", {{"page", 3}}}}},
  };
}

TEST_F(DispatcherTest, GuardedCommandsFromTheAudienceWindowChangeNothing) {
  auto secret_name = credential_name("guard");
  // Given to every call, so that a speech command that got past the guard would leave messages
  // here.
  auto channel = std::make_shared<RecordingChannel>();
  for (auto& [name, args] : guarded_calls(secret_name)) {
    auto reply = call(app(), name, args, {.window = "presentation", .channel = channel});
    EXPECT_TRUE(is_error(reply, kMainOnly)) << name;
  }
  // A window label that merely resembles the main one is refused too.
  EXPECT_TRUE(
      is_error(call(app(), "load_workspace", json::object(), {.window = "Main"}), kMainOnly));

  // From here on the state is read directly rather than through commands, since a refusal text
  // would not show that a command had already done its work.
  EXPECT_FALSE(repo().load_workspace().value().has_value());
  EXPECT_FALSE(std::filesystem::exists(repo().pdf_path("deck-1")));
  EXPECT_FALSE(repo().secret(secret_name).value().has_value());
  EXPECT_TRUE(app().built().empty());
  EXPECT_TRUE(app().emitted().empty());
  EXPECT_TRUE(channel->messages().empty());
  // Answers null only if the refused update_presentation stored nothing. The audience window may
  // ask this itself.
  EXPECT_TRUE(
      is_json(call(app(), "get_presentation", json::object(), {.window = "presentation"}), "null"));
}

TEST_F(DispatcherTest, AudienceWindowReadsThePayloadAndThePdf) {
  const auto pdf = pdf_bytes("1.4 audience");
  ASSERT_TRUE(repo().put_pdf("deck-2", pdf));
  ASSERT_TRUE(is_json(call(app(), "update_presentation", {{"payload", {{"title", "T"}}}}), "null"));
  // Both calls come from the audience window; the setup above them needs the main window or the
  // repository.
  CallOptions audience{.window = "presentation"};
  EXPECT_TRUE(
      is_json(call(app(), "get_presentation", json::object(), audience), R"({"title":"T"})"));
  auto loaded = call(app(), "load_pdf", {{"id", "deck-2"}}, audience);
  ASSERT_EQ(loaded.kind, Reply::Kind::Bytes) << loaded.text;
  EXPECT_EQ(loaded.bytes, pdf);
}

TEST_F(DispatcherTest, DecodingComesBeforeTheGuard) {
  // This call is wrong in two ways, a number as the id and the wrong window. The reply must name
  // the decoding error, which shows which check runs first.
  auto reply =
      call(app(), "save_pdf", {{"id", 5}, {"bytes", json::array()}}, {.window = "presentation"});
  ASSERT_EQ(reply.kind, Reply::Kind::Error);
  EXPECT_NE(reply.text, kMainOnly);
  EXPECT_NE(reply.text.find("save_pdf"), std::string::npos) << reply.text;
  EXPECT_NE(reply.text.find("`id`"), std::string::npos) << reply.text;

  // The same order holds for a key that is missing altogether.
  reply = call(app(), "update_presentation", json::object(), {.window = "presentation"});
  EXPECT_NE(reply.text.find("missing required key `payload`"), std::string::npos) << reply.text;
}

// One row of the table below: a call and what its refusal must mention.
struct Refusal {
  std::string command;
  json args;
  std::string key;
  std::string carries;  // a part of the text: the JSON library's description, where there is one
  // Sends the arguments marked as a raw binary body, which is refused even when they are well
  // formed.
  bool raw_body = false;
};

TEST_F(DispatcherTest, UndecodableArgumentsAreRefusedNamingCommandAndKey) {
  const std::string type_302 = "[json.exception.type_error.302] type must be ";
  // Brace depth decides the JSON shape: {{"role", "user"}} is an object, and one more pair of
  // braces makes an array holding that object. The byte rows sit just outside the range, at 256
  // and -1, or between integers, at 1.5.
  const std::vector<Refusal> cases = {
      {"load_pdf", json::object(), "id", "missing required key"},
      {"load_pdf", {{"ID", "deck"}}, "id", "missing required key"},
      {"load_pdf", {{"id", nullptr}}, "id", type_302 + "string, but is null"},
      {"has_credential", {{"id", 7}}, "id", type_302 + "string, but is number"},
      {"save_credential",
       {{"id", "a"}, {"secret", false}},
       "secret",
       type_302 + "string, but is boolean"},
      {"save_pdf",
       {{"id", "a"}, {"bytes", "JVBERi0="}},
       "bytes",
       type_302 + "array, but is string"},
      {"save_pdf", {{"id", "a"}, {"bytes", {37, 256}}}, "bytes", "from 0 to 255"},
      {"save_pdf", {{"id", "a"}, {"bytes", {37, -1}}}, "bytes", "from 0 to 255"},
      {"save_pdf", {{"id", "a"}, {"bytes", {37, 1.5}}}, "bytes", "from 0 to 255"},
      {"save_pdf",
       {{"id", "a"}, {"bytes", {37, "x"}}},
       "bytes",
       type_302 + "number, but is string"},
      {"save_pdf", {{"id", "a"}}, "bytes", "missing required key"},
      {"complete_text",
       {{"connectionId", "c"}, {"messages", {{{"role", "user"}}}}},
       "messages",
       "content"},
      {"complete_text",
       {{"connectionId", "c"}, {"messages", {"hi"}}},
       "messages",
       "struct Message"},
      {"complete_text", {{"connectionId", "c"}, {"messages", {{"role", "user"}}}}, "messages", ""},
      {"transcribe_audio",
       {{"connectionId", "c"}, {"format", "wav"}},
       "audio",
       "missing required key"},
      {"start_speech",
       {{"connectionId", "c"},
        {"requestId", "r"},
        {"text", "t"},
        {"voice", "v"},
        {"events", {{shell::kChannelKey, 2}}}},
       "events",
       "channel"},
      {"start_speech",
       {{"connectionId", "c"}, {"requestId", "r"}, {"text", "t"}, {"voice", "v"}, {"events", 1}},
       "events",
       "channel"},
      {"cancel_speech", {{"requestId", json::array()}}, "requestId", type_302 + "string"},
      {"test_feishu_credentials", {{"appId", 1}}, "appId", type_302 + "string"},
      {"save_workspace", {{"workspace", {{"a", 1}}}}, "workspace", "raw binary body", true},
      {"load_pdf", {{"id", "deck"}}, "id", "raw binary body", true},
  };
  auto channel = std::make_shared<RecordingChannel>();
  for (const auto& c : cases) {
    auto reply = call(app(), c.command, c.args, {.raw_body = c.raw_body, .channel = channel});
    ASSERT_EQ(reply.kind, Reply::Kind::Error) << c.command << " " << c.args.dump();
    // The backticks belong to the match: a bare id would also be found inside a word such as
    // "invalid".
    EXPECT_NE(reply.text.find("`" + c.command + "`"), std::string::npos) << reply.text;
    EXPECT_NE(reply.text.find("`" + c.key + "`"), std::string::npos) << reply.text;
    // An empty `carries` is found in any text, so that row checks only the command and the key.
    EXPECT_NE(reply.text.find(c.carries), std::string::npos) << reply.text;
  }
  // Some rows hold a workspace or a speech request that is nearly right; none of them may have had
  // an effect.
  EXPECT_FALSE(repo().load_workspace().value().has_value());
  EXPECT_TRUE(channel->messages().empty());
}

TEST_F(DispatcherTest, ExtraKeysAreIgnoredAndNullReachesTheCommand) {
  // "Workspace" with a capital is just another unknown key. Were keys matched without regard to
  // case, its 5 could replace the object and the save would fail.
  EXPECT_TRUE(is_json(
      call(app(), "save_workspace", {{"workspace", {{"v", 1}}}, {"extra", "x"}, {"Workspace", 5}}),
      "null"));
  EXPECT_TRUE(is_json(call(app(), "load_workspace", {{"unused", true}}), R"({"v":1})"));
  // null is a JSON value: the storage decides, and keeps what it had.
  EXPECT_TRUE(
      is_error(call(app(), "save_workspace", {{"workspace", nullptr}}), "工作空间必须为对象"));
  EXPECT_TRUE(is_json(call(app(), "load_workspace"), R"({"v":1})"));
  // For this command null is an accepted payload, unlike for the workspace. Reading it back gives
  // the same reply as when nothing has been stored.
  EXPECT_TRUE(is_json(call(app(), "update_presentation", {{"payload", nullptr}}), "null"));
  EXPECT_TRUE(is_json(call(app(), "get_presentation"), "null"));
}

TEST_F(DispatcherTest, ByteListsComeAsPlaceholdersOrNumberArrays) {
  // The length is given because the text contains a zero byte: 4 characters before it, 3 raw
  // bytes, and 7 for " binary" make 14. Without it the string would end after the first 4.
  const auto pdf = pdf_bytes(std::string("1.5\n\x00\xff\x80 binary", 14));
  CallOptions with_blob;
  // Placeholders count from zero, so 1 means the second blob. The first is a decoy that would be
  // stored if the index were off by one.
  with_blob.blobs = {{1, 2, 3}, pdf};
  EXPECT_TRUE(is_json(call(app(), "save_pdf", {{"id", "blob"}, {"bytes", {{shell::kBlobKey, 1u}}}},
                           std::move(with_blob)),
                      "null"));
  EXPECT_TRUE(
      is_json(call(app(), "save_pdf", {{"id", "list"}, {"bytes", byte_array(pdf)}}), "null"));
  EXPECT_EQ(repo().get_pdf("blob").value(), pdf);
  EXPECT_EQ(repo().get_pdf("list").value(), pdf);
  // A placeholder that points at no blob is an object, not a byte list.
  auto reply = call(app(), "save_pdf", {{"id", "x"}, {"bytes", {{shell::kBlobKey, 9u}}}});
  // No blobs come with this call, so index 9 is not replaced and the placeholder reaches the
  // decoder as the object it is.
  EXPECT_NE(reply.text.find("array, but is object"), std::string::npos) << reply.text;
}

TEST_F(DispatcherTest, SynchronousCommandsAnswerInTheCallAsynchronousOnesOnThePool) {
  const auto here = std::this_thread::get_id();
  for (const char* name : {"get_presentation", "open_presentation"}) {
    auto pending = start_call(app(), name, json::object());
    // A wait of zero only asks whether the answer is already there, so the command must have
    // finished before start_call returned.
    ASSERT_TRUE(pending.answered_within(std::chrono::milliseconds(0))) << name;
    EXPECT_EQ(pending.get().thread, here) << name;
  }
  auto pending = start_call(app(), "load_workspace", json::object());
  auto answer = pending.get();
  EXPECT_TRUE(is_json(answer.reply, "null"));
  // get() waits for the answer, which carries the id of the thread that gave it; it must be a
  // different one.
  EXPECT_NE(answer.thread, here);
}

TEST_F(DispatcherTest, CallBodiesAreDecodedByTheThreadThatRunsTheCommand) {
  using std::chrono::milliseconds;
  const auto here = std::this_thread::get_id();
  const auto wait = std::chrono::seconds(60);

  // An asynchronous command: dispatch returns while its body is still being decoded, on its
  // own task, as a big body would be parsed.
  std::promise<std::thread::id> decoding;
  // Holds the decoder until the test lets go, which makes "still being decoded" a state that can
  // be checked without relying on timing.
  std::promise<void> release;
  // A shared future can be copied, so the lambda can hold its own copy and stay copyable itself.
  auto released = release.get_future().share();
  auto save = start_call(app(), "save_workspace", json::object(),
                         {.body_decoder = [&, released](shell::Invocation& self) {
                           decoding.set_value(std::this_thread::get_id());
                           released.wait();
                           // The call started with empty arguments, so the saved workspace can
                           // come only from what the decoder puts here.
                           self.args = {{"workspace", {{"n", 2}}}};
                           return std::optional<std::string>();
                         }});
  auto decoded_on = decoding.get_future();
  // Waits for the decoder to report in, with a limit so that a body that is never decoded fails
  // the test instead of blocking it.
  ASSERT_EQ(decoded_on.wait_for(wait), std::future_status::ready) << "the body was never decoded";
  EXPECT_NE(decoded_on.get(), here);
  // start_call has returned while the decoder is still blocked, so there can be no answer yet.
  EXPECT_FALSE(save.answered_within(milliseconds(0)));
  // From here the decoder can return, after which the save runs and answers.
  release.set_value();
  EXPECT_TRUE(is_json(save.get().reply, "null"));
  EXPECT_TRUE(is_json(call(app(), "load_workspace"), R"({"n":2})"));

  // A synchronous command decodes and answers within the call.
  std::thread::id cancel_decoded_on;
  // Cancelling an id for which this test started no speech still answers null, so the command can
  // be used here without any setup.
  auto cancel = start_call(app(), "cancel_speech", json::object(),
                           {.body_decoder = [&](shell::Invocation& self) {
                             cancel_decoded_on = std::this_thread::get_id();
                             self.args = {{"requestId", "7d444840-9dc0-11d1-b245-5ffdce74fad2"}};
                             return std::optional<std::string>();
                           }});
  ASSERT_TRUE(cancel.answered_within(milliseconds(0)));
  // Decoded on the calling thread, in contrast to the save above.
  EXPECT_EQ(cancel_decoded_on, here);
  EXPECT_TRUE(is_json(cancel.get().reply, "null"));

  // A body that cannot be decoded is the shell's refusal, and the command does not run.
  const std::string refusal = "command save_workspace: truncated call body";
  // The arguments passed along are valid and would store 3. The workspace still holding 2
  // afterwards proves that the command did not run.
  auto refused = start_call(
      app(), "save_workspace", {{"workspace", {{"n", 3}}}},
      {.body_decoder = [&](shell::Invocation&) { return std::optional<std::string>(refusal); }});
  EXPECT_TRUE(is_error(refused.get().reply, refusal));
  EXPECT_TRUE(is_json(call(app(), "load_workspace"), R"({"n":2})"));
}

TEST_F(DispatcherTest, AsynchronousCallsCanBeAnsweredOutOfOrder) {
  ASSERT_TRUE(repo().put_pdf("deck", pdf_bytes()));
  // Another connection holds the database's write lock, so the save waits for it while the
  // PDF read, which needs no database, goes ahead.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(repo().database_path().c_str(), &other), SQLITE_OK);
  // EXCLUSIVE takes the lock at once. A plain BEGIN would wait for the first statement and lock
  // nothing here.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  auto first = start_call(app(), "save_workspace", {{"workspace", {{"n", 1}}}});
  auto second = start_call(app(), "load_pdf", {{"id", "deck"}});
  // Waiting for the second call first is the point: if calls were answered strictly in order, this
  // would not return while the lock is held.
  auto second_answer = second.get();
  EXPECT_EQ(second_answer.reply.kind, Reply::Kind::Bytes);
  // The save was started earlier and is still waiting for the lock.
  EXPECT_FALSE(first.answered_within(std::chrono::milliseconds(0)));

  // Ends the transaction and releases the lock, which lets the save complete.
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  EXPECT_TRUE(is_json(first.get().reply, "null"));
  EXPECT_TRUE(is_json(call(app(), "load_workspace"), R"({"n":1})"));
}

// Uses TEST rather than the fixture, so that the app can be built here without the fixture's
// setup.
TEST(DispatcherWithoutStorage, ALostStorageJobIsAnsweredNotFatal) {
  // No Repository registered: the job cannot find it on the pool thread and ends abnormally.
  TestApp app(std::filesystem::temp_directory_path());
  // One command that answers with bytes and one that answers with JSON; both must report the lost
  // job in the same words.
  for (auto [name, args] : std::vector<std::pair<std::string, json>>{
           {"load_pdf", {{"id", "deck"}}}, {"load_workspace", json::object()}}) {
    EXPECT_TRUE(is_error(call(app, name, args), "本地任务执行失败，请重试")) << name;
  }
}

}  // namespace
}  // namespace zemta::testing
