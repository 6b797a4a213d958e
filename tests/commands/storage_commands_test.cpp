/*
 * Exercises the commands that store the workspace, PDFs and credentials, from the call down to the
 * repository and back. Many checks read the repository directly, so that a reply alone is not
 * taken as proof of what was stored. The last two tests look at the machinery underneath: how a
 * repository job's result or exception reaches the caller, and whether storage calls finish when
 * they outnumber the blocking threads.
 */
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "../dispatcher/harness.hpp"
#include "commands/commands.hpp"
#include "commands/repository_task.hpp"
#include "runtime/runtime.hpp"

namespace zemta::testing {
namespace {

using shell::Reply;

class StorageCommandsTest : public CommandLayerTest {};

TEST_F(StorageCommandsTest, WorkspaceRoundTripSortsKeysAndFirstRunIsNull) {
  EXPECT_TRUE(is_json(call(app(), "load_workspace"), "null"));
  // Sorting must reach the object inside the array, while the array itself keeps its order: 3
  // stays first.
  json document = json::parse(R"({"zeta":{"y":[3,{"b":1,"a":"中文"}],"x":null},"alpha":true})");
  ASSERT_TRUE(is_json(call(app(), "save_workspace", {{"workspace", document}}), "null"));
  EXPECT_TRUE(is_json(call(app(), "load_workspace"),
                      R"({"alpha":true,"zeta":{"x":null,"y":[3,{"a":"中文","b":1}]}})"));
}

TEST_F(StorageCommandsTest, RefusedSavesKeepWhatWasStored) {
  ASSERT_TRUE(is_json(call(app(), "save_workspace", {{"workspace", {{"keep", 1}}}}), "null"));
  // json::array is spelled out so that the document is surely an array; only an object is accepted
  // at the top level.
  EXPECT_TRUE(is_error(call(app(), "save_workspace", {{"workspace", json::array({1})}}),
                       "工作空间必须为对象"));
  // Just over the document limit once written compactly.
  json big = {{"blob", std::string(storage::kMaxWorkspaceBytes, 'x')}};
  // The string alone is as long as the limit and the wrapper {"blob":""} adds 11 bytes, so the
  // document is 11 bytes over.
  EXPECT_TRUE(is_error(call(app(), "save_workspace", {{"workspace", big}}),
                       "工作空间过大，请清理历史记录"));
  EXPECT_TRUE(is_json(call(app(), "load_workspace"), R"({"keep":1})"));

  ASSERT_TRUE(
      is_json(call(app(), "save_pdf", {{"id", "d"}, {"bytes", byte_array(pdf_bytes())}}), "null"));
  std::string html = "<html>";
  // Uses the id of the PDF stored just before, so a save that wrote first and checked later would
  // destroy it and fail the last check.
  EXPECT_TRUE(is_error(
      call(app(), "save_pdf", {{"id", "d"}, {"bytes", byte_array({html.begin(), html.end()})}}),
      "PDF 无效或超过 100 MB"));
  EXPECT_TRUE(
      is_error(call(app(), "save_pdf", {{"id", "../d"}, {"bytes", byte_array(pdf_bytes())}}),
               "资源标识无效"));
  EXPECT_EQ(repo().get_pdf("d").value(), pdf_bytes());
}

TEST_F(StorageCommandsTest, CredentialsAnswerOnlyWhetherOneIsStored) {
  auto name = credential_name("cred");
  EXPECT_TRUE(is_json(call(app(), "has_credential", {{"id", name}}), "false"));
  ASSERT_TRUE(
      is_json(call(app(), "save_credential", {{"id", name}, {"secret", "sk-123"}}), "null"));
  auto has = call(app(), "has_credential", {{"id", name}});
  EXPECT_TRUE(is_json(has, "true"));
  // The reply may reveal that a secret exists, but must not carry the secret itself.
  EXPECT_EQ(has.text.find("sk-123"), std::string::npos);
  EXPECT_EQ(repo().secret(name).value(), "sk-123");
  // An empty secret removes the entry.
  ASSERT_TRUE(is_json(call(app(), "save_credential", {{"id", name}, {"secret", ""}}), "null"));
  EXPECT_TRUE(is_json(call(app(), "has_credential", {{"id", name}}), "false"));
  // The lookup succeeds and holds no value: an absent secret is an ordinary result, not an error.
  EXPECT_FALSE(repo().secret(name).value().has_value());
}

TEST_F(StorageCommandsTest, CredentialFailuresAreAnsweredNeverAsFalse) {
  EXPECT_TRUE(is_error(call(app(), "has_credential", {{"id", "bad name"}}), "资源标识无效"));
  EXPECT_TRUE(is_error(call(app(), "has_credential", {{"id", ""}}), "资源标识无效"));
  // A legacy credentials file that cannot be read as an object is a failure, not "absent".
  std::filesystem::create_directories(repo().config_dir());
  { std::ofstream(repo().secrets_path()) << "[1,2]"; }
  // The stream above was a temporary, so the file is already closed and written by the time the
  // command reads it.
  auto reply = call(app(), "has_credential", {{"id", credential_name("legacy")}});
  ASSERT_EQ(reply.kind, Reply::Kind::Error) << reply.text;
  EXPECT_EQ(reply.text.rfind("配置格式无效：", 0), 0u) << reply.text;
}

TEST_F(StorageCommandsTest, LoadPdfAnswersRawBytesOrTheStoreError) {
  std::vector<std::uint8_t> pdf = pdf_bytes();
  // Appends every byte value from 0 to 255, so a reply that passed through text, stopped at a zero
  // byte or changed high bytes would differ.
  for (int i = 0; i < 256; ++i) pdf.push_back(static_cast<std::uint8_t>(i));
  ASSERT_TRUE(repo().put_pdf("all-bytes", pdf));
  auto reply = call(app(), "load_pdf", {{"id", "all-bytes"}});
  ASSERT_EQ(reply.kind, Reply::Kind::Bytes) << reply.text;
  EXPECT_EQ(reply.bytes, pdf);

  auto missing = call(app(), "load_pdf", {{"id", "absent"}});
  ASSERT_EQ(missing.kind, Reply::Kind::Error);
  EXPECT_EQ(missing.text.rfind("本地数据读写失败：", 0), 0u) << missing.text;
  // The id is refused as such, with a different error from the one for a well-formed id that has
  // no file.
  EXPECT_TRUE(is_error(call(app(), "load_pdf", {{"id", "a/b"}}), "资源标识无效"));
}

TEST_F(StorageCommandsTest, RepositoryTaskKeepsOutcomesAndReportsLostJobs) {
  // Three outcomes of a job are covered: a value and an error come back unchanged, while an
  // exception is turned into a general error.
  auto value =
      commands::repository_task(app(), [](storage::Repository&) -> Result<int> { return 7; });
  EXPECT_EQ(value, Result<int>(7));
  auto error = commands::repository_task(
      app(), [](storage::Repository&) -> Result<int> { return fail(AppError::io("disk gone")); });
  EXPECT_EQ(error, Result<int>(fail(AppError::io("disk gone"))));
  auto thrown = commands::repository_task(
      app(), [](storage::Repository&) -> Result<int> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(thrown);
  // The exception's own text, "boom", does not reach the user.
  EXPECT_EQ(thrown.error().display(), "本地任务执行失败，请重试");
  // The layer is still whole afterwards.
  EXPECT_TRUE(is_json(call(app(), "load_workspace"), "null"));
}

// Storage commands run wholly on the blocking pool: one that waited there for a second blocking
// thread would wait for ever once every thread did the same.
TEST_F(StorageCommandsTest, MoreStorageCallsAtOnceThanBlockingThreadsAllAnswer) {
  const std::size_t threads = runtime::Runtime::shared().blocking_threads();
  struct Meeting {
    std::mutex mutex;
    std::condition_variable cv;
    // Only ever counts up, so once the pool has been filled, the condition stays true and the
    // calls still queued pass straight through.
    std::size_t decoding = 0;
  };
  // Shared ownership keeps the meeting alive for decoders that are still running if a failed
  // assertion leaves the test early.
  auto meeting = std::make_shared<Meeting>();
  // Each body is read only once every pool thread is reading one, so all are busy at once.
  auto decoder = [meeting, threads](shell::Invocation&) {
    std::unique_lock lock(meeting->mutex);
    ++meeting->decoding;
    meeting->cv.notify_all();
    // The time limit lets a smaller number of concurrent decoders go on after 30 seconds instead
    // of hanging the test run.
    meeting->cv.wait_for(lock, std::chrono::seconds(30),
                         [&] { return meeting->decoding >= threads; });
    return std::optional<std::string>();
  };
  std::vector<PendingCall> calls;
  // Six more calls than threads: with 8 threads, 8 meet in the decoder and 6 wait in the queue.
  // Even numbers save and odd ones load, so reads and writes compete.
  for (std::size_t i = 0; i < threads + 6; ++i) {
    calls.push_back(start_call(app(), i % 2 ? "load_workspace" : "save_workspace",
                               {{"workspace", {{"n", i}}}}, {.body_decoder = decoder}));
  }
  for (auto& pending : calls) {
    // A bounded wait turns a deadlock into a failure.
    ASSERT_TRUE(pending.answered_within(std::chrono::seconds(30)));
    auto answer = pending.get();
    EXPECT_NE(answer.reply.kind, Reply::Kind::Error) << answer.reply.text;
  }
}

}  // namespace
}  // namespace zemta::testing
