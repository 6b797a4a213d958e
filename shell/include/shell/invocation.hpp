#pragma once

// The page-to-native call path, free of any toolkit type so that the application's
// dispatcher can be driven headless by constructing these objects directly.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/error.hpp"

namespace shell {

// An ordered message channel from a native task to one page. `send` may be called from any
// thread; messages reach the page's channel object in the order sent. Once the owning page is
// gone (window closed, reload, navigation, web process ended) `send` fails.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual Result<void> send(std::string json_text) = 0;
};

// One answer to a call.
struct Reply {
  enum class Kind { Json, Bytes, Error };
  Kind kind = Kind::Json;
  std::string text;                 // Json: the serialised value; Error: the rejection string
  std::vector<std::uint8_t> bytes;  // Bytes: the binary answer

  static Reply json(std::string serialised) { return {Kind::Json, std::move(serialised), {}}; }
  static Reply binary(std::vector<std::uint8_t> data) { return {Kind::Bytes, {}, std::move(data)}; }
  static Reply error(std::string message) { return {Kind::Error, std::move(message), {}}; }
};

// The one-time answer path of a call. Thread-safe; the first answer wins and later ones are
// dropped. A responder destroyed unanswered rejects the call, so a page never waits forever.
class Responder {
 public:
  explicit Responder(std::function<void(Reply)> deliver);
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  // Answers the call; false when it was already answered.
  bool answer(Reply reply);
  bool answered() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The bytes of a binary argument as also written, while they arrived, to a file in the folder
// the application named with `App::spool_staged_bodies`: an application that keeps the bytes
// in a file of that folder's file system can give this one a name instead of writing them
// again. The file is gone once this is destroyed, unless it was given a name: an unnamed file
// vanishes with its descriptor, a file the shell had to name (`name`, the file or a folder that
// holds it) is removed then. `holder`, when given, holds that name against another copy's
// clean-up and is let go of only once the name is gone.
class SpooledFile {
 public:
  explicit SpooledFile(int fd, std::filesystem::path name = {}, int holder = -1)
      : fd_(fd), holder_(holder), name_(std::move(name)) {}
  ~SpooledFile();
  SpooledFile(const SpooledFile&) = delete;
  SpooledFile& operator=(const SpooledFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
  int holder_;
  std::filesystem::path name_;
};

// One command call as the shell hands it to the application's command handler.
struct Invocation {
  std::string command;
  // The argument object. Arguments that the page sent as binary (typed arrays) stand here as
  // placeholders and are resolved with `take_blob`.
  nlohmann::json args = nlohmann::json::object();
  // The call carried a raw binary body instead of an argument object.
  bool raw_body = false;
  // Binary arguments, indexed by their placeholders.
  std::vector<std::vector<std::uint8_t>> blobs;
  // Beside a binary argument that was spooled as it arrived, its file (same index; null or
  // absent for the others). One that arrived as a file of its own (the engine's copy of a file
  // the page staged) is left there: its blob stays empty until `take_blob` reads it, which a
  // command that takes the file as it lies never does.
  std::vector<std::shared_ptr<const SpooledFile>> spooled;
  // Label of the calling window, set by the shell from the web view that made the request.
  std::string window_label;
  // The answer path; shared so that a task on another thread can hold it.
  std::shared_ptr<Responder> responder;
  // Resolves a channel reference made by the calling page's channel object; nullptr when the
  // value is not a channel reference of that page.
  std::function<std::shared_ptr<Channel>(const nlohmann::json& value)> resolve_channel;

  // Reads the call body into `args` and `blobs`. The shell leaves it to the command handler, to
  // run on the thread that runs the command, so that a big body is never parsed on the event
  // loop; calls built in code have none.
  std::function<std::optional<std::string>(Invocation&)> body_decoder;

  // Runs `body_decoder` once: nothing when the body is decoded (or there was none), else the
  // shell's refusal of the call, naming the command.
  std::optional<std::string> decode_body();

  // Moves a binary argument out (for large byte lists), read from its file when it was left
  // there; empty optional if not a placeholder.
  std::optional<std::vector<std::uint8_t>> take_blob(const nlohmann::json& value);
  // The spooled file of a binary argument's placeholder; null when it has none.
  std::shared_ptr<const SpooledFile> spooled_file(const nlohmann::json& value) const;
};

// JSON key of a binary-argument placeholder: {"<kBlobKey>": index}.
inline constexpr const char* kBlobKey = "__shellBlob";
// JSON key of a channel reference: {"<kChannelKey>": id}.
inline constexpr const char* kChannelKey = "__shellChannel";

}  // namespace shell
