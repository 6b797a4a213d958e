// complete_text and transcribe_audio with the real Repository (temporary folder, the private
// keyring session of scripts/with-keyring.sh) and a loopback service.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "commands/commands.hpp"
#include "commands/model.hpp"
#include "providers/config.hpp"
#include "service.hpp"
#include "storage/repository.hpp"
#include "text/base64.hpp"

namespace zemta::commands {
namespace {

using nlohmann::json;

// Supplies the commands with two folders below root and nothing else of a desktop: windows cannot
// be built or found, and events are accepted and dropped.
class HeadlessApp : public shell::App {
 public:
  explicit HeadlessApp(std::filesystem::path root) : root_(std::move(root)) {}
  shell::Result<std::filesystem::path> app_data_dir() const override { return root_ / "data"; }
  shell::Result<std::filesystem::path> app_config_dir() const override { return root_ / "config"; }
  shell::Result<std::shared_ptr<shell::Window>> build_window(const shell::WindowOptions&) override {
    return std::unexpected(shell::Error{"no windows here"});
  }
  std::shared_ptr<shell::Window> get_window(const std::string&) override { return nullptr; }
  shell::Result<void> emit(const std::string&, const json&) override { return {}; }
  // Runs the task at once on the calling thread, so no event loop is needed.
  void run_on_main(std::function<void()> task) override { task(); }

 private:
  std::filesystem::path root_;
};

// Gives each test a fresh folder, a real repository and a service with fixed replies. The commands
// receive only the app, so the repository has to be registered with it before the first call.
class ModelCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "zemta-model-XXXXXX").string();
    // mkdtemp replaces the X's in place, which is why the pattern is a writable string and is read
    // back as the root afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
    app = std::make_unique<HeadlessApp>(root);
    auto opened = storage::Repository::open(root / "data", root / "config");
    ASSERT_TRUE(opened) << opened.error().display();
    repository = *opened;
    app->manage(repository);
    // The process id and test name keep the keys of parallel runs apart, since the keyring does
    // not live in the temporary folder.
    id = "conn-" + std::to_string(::getpid()) + "-" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name();

    loop.server.Post(
        "/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
          seen.record(req);
          res.set_content(R"({"choices":[{"message":{"content":"答复"}}]})", "application/json");
        });
    loop.server.Post("/v1/audio/transcriptions",
                     [this](const httplib::Request& req, httplib::Response& res) {
                       seen.record(req);
                       res.set_content(R"({"text":"听写"})", "application/json");
                     });
    loop.start();
  }
  void TearDown() override {
    // Removing the folder would leave the key in the keyring, so it is blanked here. The
    // repository is null when SetUp stopped early.
    if (repository) (void)repository->set_secret(id, "");
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  json entry(const std::string& entry_id, json extra = json::object()) {
    json value{{"id", entry_id},
               {"url", loop.url("/v1")},
               {"model", "m"},
               {"type", "LLM"},
               {"name", "shown on the page"}};
    value.update(extra);
    return value;
  }
  void store(json connections) {
    ASSERT_TRUE(repository->save_workspace(json{{"connections", std::move(connections)}}));
  }
  void store_key() { ASSERT_TRUE(repository->set_secret(id, "sk-model-test")); }
  int requests() {
    std::lock_guard lock(seen.mutex);
    return seen.requests;
  }

  std::filesystem::path root;
  std::unique_ptr<HeadlessApp> app;
  std::shared_ptr<storage::Repository> repository;
  std::string id;
  zemta::testing::LoopbackServer loop;
  providers::testing::Seen seen;
};

// Folds both outcomes into one string; the "ok: " prefix keeps a reply from passing as an error
// message.
std::string message_of(const Result<std::string>& result) {
  return result ? "ok: " + *result : result.error().display();
}

// Each step supplies what the previous one lacked, so the order of the steps matters: nothing
// saved, no matching entry, no key, an unreadable entry, and finally a reply.
TEST_F(ModelCommands, TheSavedConnectionIsLookedUpStepByStep) {
  const std::vector<providers::Message> hi{{"user", "hi"}};
  EXPECT_EQ(message_of(complete_text("main", *app, id, hi)), "请先保存模型连接");

  store(json::array({entry("other")}));
  EXPECT_EQ(message_of(complete_text("main", *app, id, hi)), "找不到已保存的模型连接");

  store(json{{"not", "a list"}});
  EXPECT_EQ(message_of(complete_text("main", *app, id, hi)), "找不到已保存的模型连接");

  json numeric = entry(id);
  // The number 7 must not match the id "7", and the string beside it must be skipped without an
  // error.
  numeric["id"] = 7;
  store(json::array({"junk", numeric}));
  EXPECT_EQ(message_of(complete_text("main", *app, "7", hi)), "找不到已保存的模型连接");

  store(json::array({entry(id)}));
  EXPECT_EQ(message_of(complete_text("main", *app, id, hi)), "请先保存此连接的 API Key");

  store(json::array({entry(id, {{"model", 5}})}));
  // Stored before the call, so that a missing key cannot be the reason for the refusal.
  store_key();
  const std::string unreadable = message_of(complete_text("main", *app, id, hi));
  EXPECT_TRUE(unreadable.starts_with("配置格式无效：")) << unreadable;
  EXPECT_NE(unreadable.find("struct ConnectionConfig"), std::string::npos);

  // The first entry with the id wins.
  store(json::array({entry(id), entry(id, {{"url", "http://api.example.com"}})}));
  // The second entry's plain HTTP address would be refused, so a reply shows that the first one
  // was used.
  EXPECT_EQ(message_of(complete_text("main", *app, id, hi)), "ok: 答复");
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.authorization, "Bearer sk-model-test");
}

// The connection and key are in place, so the window label is what stops complete_text, and no
// request may reach the service.
TEST_F(ModelCommands, OnlyTheMainWindowMayCall) {
  store(json::array({entry(id)}));
  store_key();
  EXPECT_EQ(message_of(complete_text("presentation", *app, id, {{"user", "hi"}})),
            "此操作只允许在主窗口执行");
  EXPECT_EQ(message_of(transcribe_audio("presentation", *app, id, "wav", "AAAA")),
            "此操作只允许在主窗口执行");
  EXPECT_EQ(requests(), 0);
}

TEST_F(ModelCommands, TheUploadIsCheckedBeforeTheConnection) {
  // Nothing is stored: a check that passes reaches the look-up and its message.
  const std::string at_limit(16'777'216, 'A');
  struct Case {
    std::string audio;
    const char* message;
  } cases[] = {
      {at_limit + "AAAA", "请选择 12 MB 以内的音频文件"},
      {std::string(16'777'217, 'A'), "请选择 12 MB 以内的音频文件"},
      {"abc", "音频数据无效"},
      {"YWJj ZA==", "音频数据无效"},
      {"YWJj\nZA==", "音频数据无效"},
      {"-_-_", "音频数据无效"},
      {"YR==", "音频数据无效"},
      {"data:audio/wav;base64,AAAA", "音频数据无效"},
      {at_limit, "请先保存模型连接"},
      {"", "请先保存模型连接"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message_of(transcribe_audio("main", *app, "no-such-connection", "wav", c.audio)),
              c.message)
        << c.audio.substr(0, 32);
  }
}

TEST_F(ModelCommands, TranscribeAudioReachesTheService) {
  store(json::array({entry(id, {{"type", "ASR"}})}));
  store_key();
  // Empty audio passes the upload check, as the test above shows, and is refused only once the
  // connection has been found, still before any request.
  EXPECT_EQ(message_of(transcribe_audio("main", *app, id, "wav", "")),
            "请选择 12 MB 以内的音频文件");
  EXPECT_EQ(requests(), 0);
  EXPECT_EQ(message_of(transcribe_audio("main", *app, id, "wav", text::base64_encode("RIFF"))),
            "ok: 听写");
  EXPECT_EQ(requests(), 1);
}

}  // namespace
}  // namespace zemta::commands
