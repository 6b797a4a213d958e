// Command-argument decoding through the real dispatcher: the first byte picks the command, the
// second how it is called, the rest is the argument object's JSON. An independent reading of the
// argument table predicts the answer: the first argument that cannot be decoded is refused with
// a text naming the command and the key, a call that decodes reaches the window guard, and every
// call gets exactly one answer.
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "check.hpp"
#include "commands/speech_jobs.hpp"
#include "dispatcher/harness.hpp"
#include "lib/presentation.hpp"
#include "storage/repository.hpp"

namespace {

using nlohmann::json;
using zemta::testing::TestApp;

// The ways an argument is decoded, as far as they change which JSON is accepted.
enum class Kind { Text, Value, Bytes, Messages, Channel };

struct Command {
  const char* name;
  // True when the command answers only the main window.
  bool guarded;
  // In the order they are decoded, which decides the argument a refusal names when several are
  // bad.
  std::vector<std::pair<const char*, Kind>> args;
};

// The position is the command's number in the fuzz input, so adding or moving a row changes what
// saved inputs mean.
const std::vector<Command> kCommands = {
    {"complete_text", true, {{"connectionId", Kind::Text}, {"messages", Kind::Messages}}},
    {"start_speech",
     true,
     {{"connectionId", Kind::Text},
      {"requestId", Kind::Text},
      {"text", Kind::Text},
      {"voice", Kind::Text},
      {"events", Kind::Channel}}},
    {"cancel_speech", true, {{"requestId", Kind::Text}}},
    {"transcribe_audio",
     true,
     {{"connectionId", Kind::Text}, {"format", Kind::Text}, {"audio", Kind::Text}}},
    {"test_feishu_credentials", true, {{"appId", Kind::Text}}},
    {"load_workspace", true, {}},
    {"save_workspace", true, {{"workspace", Kind::Value}}},
    {"save_pdf", true, {{"id", Kind::Text}, {"bytes", Kind::Bytes}}},
    {"load_pdf", false, {{"id", Kind::Text}}},
    {"save_credential", true, {{"id", Kind::Text}, {"secret", Kind::Text}}},
    {"has_credential", true, {{"id", Kind::Text}}},
    {"open_presentation", true, {}},
    {"update_presentation", true, {{"payload", Kind::Value}}},
    {"get_presentation", false, {}},
    // Differs from a command only in letter case: not a command.
    {"Get_presentation", false, {}},
};

const std::string kMainOnly = "此操作只允许在主窗口执行";

// Accepts integers from 0 to 255. The comparison is made in 64 bits, so 256 is refused instead of
// wrapping to 0, and a number written as 1.0 is a float and is refused too.
bool is_byte(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= 255;
  if (v.is_number_integer()) return v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 255;
  return false;
}

// Predicts whether the dispatcher accepts a value; blobs is the number of binary attachments the
// call carries.
bool decodes(Kind kind, const json& v, std::size_t blobs) {
  switch (kind) {
    case Kind::Text:
      return v.is_string();
    case Kind::Value:
      return true;
    case Kind::Bytes: {
      // Bytes may be a reference to an attachment: an object with that single key and an index
      // below blobs. With one attachment only index 0 passes; index 1 falls through to the array
      // test and fails there.
      if (v.is_object() && v.size() == 1 && v.contains(shell::kBlobKey) &&
          v[shell::kBlobKey].is_number_unsigned() &&
          v[shell::kBlobKey].get<std::uint64_t>() < blobs) {
        return true;
      }
      if (!v.is_array()) return false;
      // An empty array passes and stands for no bytes.
      for (const json& element : v) {
        if (!is_byte(element)) return false;
      }
      return true;
    }
    case Kind::Messages: {
      if (!v.is_array()) return false;
      // Extra members in a message are allowed, and so is an empty list.
      for (const json& m : v) {
        if (!m.is_object() || !m.contains("role") || !m["role"].is_string() ||
            !m.contains("content") || !m["content"].is_string()) {
          return false;
        }
      }
      return true;
    }
    case Kind::Channel:
      // The same comparison as in resolve_channel below; the two must agree or the prediction is
      // wrong.
      return v == json{{shell::kChannelKey, 1}};
  }
  return false;
}

// Finds nothing and drops what it is given, so the repository opens without touching a real
// credential store.
class NoStore : public zemta::platform::CredentialStore {
 public:
  zemta::Result<std::optional<std::string>> find(std::string_view, std::string_view) override {
    return std::optional<std::string>();
  }
  zemta::Result<void> add_or_replace(std::string_view, std::string_view,
                                     std::string_view) override {
    return {};
  }
  zemta::Result<void> remove(std::string_view, std::string_view) override { return {}; }
};

// One application with its shared states for the whole run, in a folder removed at exit.
struct World {
  std::filesystem::path root;
  std::unique_ptr<TestApp> app;
  std::shared_ptr<zemta::testing::RecordingChannel> channel =
      std::make_shared<zemta::testing::RecordingChannel>();

  World() {
    // mkdtemp writes the final name over the X characters, so it needs a writable string, and root
    // is taken from it only afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "zemta-fuzz-XXXXXX").string();
    FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr, "no temporary folder");
    root = pattern;
    app = std::make_unique<TestApp>(root);
    auto repo = zemta::storage::Repository::open(root / "data", root / "config",
                                                 std::make_shared<NoStore>());
    FUZZ_CHECK(repo.has_value(), "the repository does not open");
    app->manage(*repo);
    app->manage(std::make_shared<zemta::SpeechJobs>());
    app->manage(std::make_shared<zemta::Presentation>());
    app->add_window("main");
    app->add_window("audience");
  }
  ~World() {
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the program.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

// Built by the first input that needs it and kept for later ones, so state left by one input is
// still there for the next.
World& world() {
  static World instance;
  return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Both leading bytes must be present; the JSON text after them may be empty.
  if (size < 2) return 0;
  // The remainder keeps every byte value usable: with 15 rows, 16 picks start_speech and 29 picks
  // Get_presentation.
  const Command& command = kCommands[data[0] % kCommands.size()];
  // Only the lowest bit counts.
  const bool raw_body = (data[1] & 1) != 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);
  // Parses without exceptions. Text that is not JSON is sent as a JSON string instead, so it
  // exercises arguments that are not an object.
  json args = json::parse(text, nullptr, false);
  if (args.is_discarded()) args = json(std::string(text));
  // Copied because args is moved into the invocation, while the predictions below still need it.
  const json sent = args;

  World& w = world();
  // Shared with the responder, so an answer that comes after this function has returned still
  // finds a live promise. A second set_value throws.
  auto promise = std::make_shared<std::promise<shell::Reply>>();
  auto future = promise->get_future();
  shell::Invocation invocation;
  invocation.command = command.name;
  invocation.args = std::move(args);
  invocation.raw_body = raw_body;
  // One attachment, matching the 1 passed to decodes below.
  invocation.blobs = {{1, 2, 3}};
  // Not the main window, so guarded commands are expected to stop at the guard even when their
  // arguments are good.
  invocation.window_label = "audience";
  invocation.responder = std::make_shared<shell::Responder>(
      [promise](shell::Reply reply) { promise->set_value(std::move(reply)); });
  invocation.resolve_channel = [channel =
                                    w.channel](const json& v) -> std::shared_ptr<shell::Channel> {
    if (v == json{{shell::kChannelKey, 1}}) return channel;
    return nullptr;
  };
  const bool handled = zemta::dispatch(std::move(invocation), *w.app);
  const bool known = std::string_view(command.name) != "Get_presentation";
  FUZZ_CHECK(handled == known, "%s was %s", command.name, handled ? "handled" : "not handled");
  if (!handled) return 0;

  // The answer may come from another thread; the limit turns a lost one into a failure instead of
  // an endless wait.
  FUZZ_CHECK(future.wait_for(std::chrono::seconds(20)) == std::future_status::ready,
             "%s got no answer", command.name);
  const shell::Reply reply = future.get();

  // The first argument that does not decode names itself; otherwise the guard answers.
  const std::string name = command.name;
  // Follows the table order and returns at the first argument that must be refused.
  for (const auto& [key, kind] : command.args) {
    const std::string prefix =
        "invalid args `" + std::string(key) + "` for command `" + name + "`: ";
    // Comes before the look at the arguments, since a raw body is refused whatever they hold. A
    // command without arguments skips this loop and goes straight to the guard.
    if (raw_body) {
      FUZZ_CHECK(reply.kind == shell::Reply::Kind::Error &&
                     reply.text == prefix +
                                       "the call carried a raw binary body instead of an "
                                       "argument object",
                 "%s with a raw body answered %s", name.c_str(), reply.text.c_str());
      return 0;
    }
    // A missing key has its own text, without the prefix used for a bad value.
    if (!sent.is_object() || !sent.contains(key)) {
      FUZZ_CHECK(reply.kind == shell::Reply::Kind::Error &&
                     reply.text == "command `" + name + "` missing required key `" + key + "`",
                 "%s without %s answered %s", name.c_str(), key, reply.text.c_str());
      return 0;
    }
    if (!decodes(kind, sent[key], 1)) {
      // Only the prefix is compared, because the rest depends on what was wrong with the value.
      FUZZ_CHECK(reply.kind == shell::Reply::Kind::Error && reply.text.starts_with(prefix),
                 "%s with undecodable %s = %s answered %s", name.c_str(), key,
                 sent[key].dump().c_str(), reply.text.c_str());
      return 0;
    }
  }
  if (command.guarded) {
    FUZZ_CHECK(reply.kind == shell::Reply::Kind::Error && reply.text == kMainOnly,
               "%s with decodable arguments %s answered %s", name.c_str(), sent.dump().c_str(),
               reply.text.c_str());
  } else {
    // An unguarded command may still fail for reasons of its own, such as an id that names no
    // stored file, so only the refusal texts are ruled out.
    FUZZ_CHECK(!reply.text.starts_with("invalid args") && !reply.text.starts_with("command `"),
               "%s with decodable arguments was refused: %s", name.c_str(), reply.text.c_str());
  }
  return 0;
}
