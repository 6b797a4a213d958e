/*
 * Lets a test send a command through zemta::dispatch and inspect both the reply and the side
 * effects. start_call builds the invocation and hands it to dispatch; the responder fulfils a
 * promise, and the PendingCall holding its future lets the test wait with a time limit, while call
 * does the same in one blocking step. Windows, events and channel messages land in fakes that
 * record behind a mutex, since calls may reach them from other threads, and recordings are handed
 * out as copies. CommandLayerTest registers the shared states before a test sends commands and
 * drops its app and repository before deleting their files.
 */
#pragma once

// Headless driving of the command layer: an application handle that records windows and
// events, a recording channel, and calls made the way the shell makes them.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "commands/speech_jobs.hpp"
#include "lib/dispatcher.hpp"
#include "lib/presentation.hpp"
#include "shell/app.hpp"
#include "shell/invocation.hpp"
#include "storage/repository.hpp"

namespace zemta::testing {

using nlohmann::json;

class TestWindow : public shell::Window {
 public:
  explicit TestWindow(std::string label) : label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  shell::Result<void> set_size(shell::Size inner) override {
    // int() drops any fraction, which keeps the text easy to compare: 1280 by 720 is recorded as
    // "set_size 1280x720".
    return record("set_size " + std::to_string(int(inner.width)) + "x" +
                  std::to_string(int(inner.height)));
  }
  shell::Result<void> show() override { return record("show"); }
  shell::Result<void> set_focus() override { return record("set_focus"); }

  std::vector<std::string> operations() const {
    std::lock_guard lock(mutex_);
    return operations_;
  }
  // The next operation fails with this text.
  void fail_next(std::string text) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(text);
  }

 private:
  // An empty failure_ means succeed. A pending failure is swapped out as it is returned, so it
  // hits one operation, and that operation is not listed: after fail_next("x"), show() fails and a
  // second show() records "show".
  shell::Result<void> record(std::string operation) {
    std::lock_guard lock(mutex_);
    if (!failure_.empty()) return std::unexpected(shell::Error{std::exchange(failure_, {})});
    operations_.push_back(std::move(operation));
    return {};
  }
  std::string label_;
  mutable std::mutex mutex_;
  std::vector<std::string> operations_;
  std::string failure_;
};

class TestApp : public shell::App {
 public:
  explicit TestApp(std::filesystem::path root) : root_(std::move(root)) {}

  // The same two folders that CommandLayerTest::SetUp opens the Repository on, so both views of
  // the disk agree. Nothing is created here.
  shell::Result<std::filesystem::path> app_data_dir() const override { return root_ / "data"; }
  shell::Result<std::filesystem::path> app_config_dir() const override { return root_ / "config"; }

  shell::Result<std::shared_ptr<shell::Window>> build_window(
      const shell::WindowOptions& options) override {
    std::lock_guard lock(mutex_);
    // Unlike TestWindow's failure, this text is copied and stays set, so builds keep failing until
    // fail_build("") clears it. A failed build adds neither an entry to built_ nor a window.
    if (!build_failure_.empty()) return std::unexpected(shell::Error{build_failure_});
    built_.push_back(options);
    auto window = std::make_shared<TestWindow>(options.label);
    // A second build with the same label replaces the window that get_window finds, while built_
    // keeps both entries.
    windows_[options.label] = window;
    return window;
  }
  std::shared_ptr<shell::Window> get_window(const std::string& label) override {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
  }
  shell::Result<void> emit(const std::string& event, const json& payload) override {
    std::lock_guard lock(mutex_);
    // Lasts until cleared, like the build failure; a refused event is not recorded.
    if (!emit_failure_.empty()) return std::unexpected(shell::Error{emit_failure_});
    emitted_.emplace_back(event, payload.dump());
    return {};
  }
  // Runs the task at once on the calling thread, before returning. mutex_ is not held here, so the
  // task may call get_window, build_window or emit without deadlocking.
  void run_on_main(std::function<void()> task) override { task(); }

  // A window that exists without having been built through a command (e.g. the main window).
  std::shared_ptr<TestWindow> add_window(const std::string& label) {
    std::lock_guard lock(mutex_);
    auto window = std::make_shared<TestWindow>(label);
    windows_[label] = window;
    return window;
  }
  void close_window(const std::string& label) {
    std::lock_guard lock(mutex_);
    // Drops only the map's reference: a caller still holding the shared_ptr can go on using the
    // window, but get_window now returns null.
    windows_.erase(label);
  }
  std::vector<shell::WindowOptions> built() const {
    std::lock_guard lock(mutex_);
    return built_;
  }
  // (event name, payload as compact JSON text)
  std::vector<std::pair<std::string, std::string>> emitted() const {
    std::lock_guard lock(mutex_);
    return emitted_;
  }
  void fail_emit(std::string text) {
    std::lock_guard lock(mutex_);
    emit_failure_ = std::move(text);
  }
  void fail_build(std::string text) {
    std::lock_guard lock(mutex_);
    build_failure_ = std::move(text);
  }

 private:
  std::filesystem::path root_;
  // Guards the members below it; root_ is set in the constructor and read without the lock.
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<TestWindow>> windows_;
  std::vector<shell::WindowOptions> built_;
  std::vector<std::pair<std::string, std::string>> emitted_;
  std::string emit_failure_;
  std::string build_failure_;
};

class RecordingChannel : public shell::Channel {
 public:
  shell::Result<void> send(std::string json_text) override {
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(json_text));
    return {};
  }
  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
};

struct Answer {
  shell::Reply reply;
  std::thread::id thread;
};

// One call in flight; its answer is recorded with the thread that gave it.
class PendingCall {
 public:
  explicit PendingCall(std::future<Answer> future, bool handled)
      : future_(std::move(future)), handled_(handled) {}
  bool handled() const { return handled_; }
  // Leaves the future intact, so it can be asked repeatedly, with zero to poll, but only before
  // get().
  bool answered_within(std::chrono::milliseconds wait) {
    return future_.wait_for(wait) == std::future_status::ready;
  }
  // Waits generously: the machine is shared.
  Answer get() {
    // On a time-out the test is marked failed and an error reply is returned, so the caller's own
    // comparison can still run and print something readable.
    if (future_.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer within 60 s";
      return {shell::Reply::error("<no answer>"), {}};
    }
    // Consumes the future, so call get() once and do not wait on this object afterwards.
    return future_.get();
  }

 private:
  std::future<Answer> future_;
  bool handled_;
};

struct CallOptions {
  std::string window = "main";
  std::vector<std::vector<std::uint8_t>> blobs;
  bool raw_body = false;
  // Channel references of the calling page: {"__shellChannel": 1} resolves to this channel.
  std::shared_ptr<shell::Channel> channel;
  // Stands for the shell's reading of a call body.
  std::function<std::optional<std::string>(shell::Invocation&)> body_decoder;
};

inline PendingCall start_call(shell::App& app, std::string command, json args,
                              CallOptions options = {}) {
  // std::promise cannot be copied, so the responder's lambda shares it through a pointer, which
  // also keeps it alive after start_call returns. It takes one value: a second reply to the same
  // call would throw std::future_error.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  shell::Invocation invocation;
  invocation.command = std::move(command);
  invocation.args = std::move(args);
  invocation.raw_body = options.raw_body;
  invocation.blobs = std::move(options.blobs);
  invocation.window_label = options.window;
  invocation.body_decoder = std::move(options.body_decoder);
  invocation.responder = std::make_shared<shell::Responder>([promise](shell::Reply reply) {
    // The id is read inside the responder, so it names the thread that replied, not the one that
    // started the call.
    promise->set_value(Answer{std::move(reply), std::this_thread::get_id()});
  });
  // The resolver holds its own reference to the channel for as long as it exists. A test can
  // therefore watch the channel's use_count to see when a call has let go of it.
  invocation.resolve_channel =
      [channel = options.channel](const json& value) -> std::shared_ptr<shell::Channel> {
    // Compares the whole value: another number, or an extra key beside this one, resolves to null,
    // as does any value when no channel was given.
    if (channel && value == json{{shell::kChannelKey, 1}}) return channel;
    return nullptr;
  };
  bool handled = zemta::dispatch(std::move(invocation), app);
  return PendingCall(std::move(future), handled);
}

inline shell::Reply call(shell::App& app, std::string command, json args = json::object(),
                         CallOptions options = {}) {
  auto pending = start_call(app, std::move(command), std::move(args), std::move(options));
  // Non-fatal, so the reply is still awaited and returned when dispatch reports the command as not
  // handled.
  EXPECT_TRUE(pending.handled());
  return pending.get().reply;
}

inline ::testing::AssertionResult is_json(const shell::Reply& reply, const std::string& text) {
  // Text must match exactly, so key order and spacing count. An expected text made with dump() is
  // compact and, for nlohmann::json, has its object keys sorted.
  if (reply.kind == shell::Reply::Kind::Json && reply.text == text) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "reply kind " << int(reply.kind) << " text " << reply.text
                                       << ", expected JSON " << text;
}

inline ::testing::AssertionResult is_error(const shell::Reply& reply, const std::string& text) {
  if (reply.kind == shell::Reply::Kind::Error && reply.text == text) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "reply kind " << int(reply.kind) << " text " << reply.text
                                       << ", expected error " << text;
}

inline const std::string kMainOnly = "此操作只允许在主窗口执行";

// The smallest bytes the PDF store accepts.
inline std::vector<std::uint8_t> pdf_bytes(std::string tail = "1.7\n%%EOF\n") {
  // The default tail gives 15 bytes, five for "%PDF-" and ten for the tail. Another tail makes a
  // file that can be told apart.
  std::string text = "%PDF-" + tail;
  return {text.begin(), text.end()};
}

inline json byte_array(const std::vector<std::uint8_t>& bytes) {
  json array = json::array();
  // Each byte becomes a JSON number, so pdf_bytes() starts as [37,80,68,70,45.
  for (auto b : bytes) array.push_back(b);
  return array;
}

// A unique credential name per use, so parallel test programs sharing the keyring never meet.
inline std::string credential_name(const std::string& tag) {
  // The process id separates programs and the counter separates calls within one: in process 4242
  // a first call with "llm" gives "disp-llm-4242-1". The counter is shared by all tags and not
  // synchronised, so call this from one thread.
  static int counter = 0;
  return "disp-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

// A temporary folder with a real Repository (real SQLite file, real credential store) and the
// three shared states registered, as start-up leaves them.
class CommandLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("zemta-dispatch-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same process id and test name may have left behind.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    app_ = std::make_unique<TestApp>(root_);
    auto repo = storage::Repository::open(root_ / "data", root_ / "config");
    ASSERT_TRUE(repo) << repo.error().display();
    repo_ = *repo;
    app_->manage(repo_);
    app_->manage(std::make_shared<SpeechJobs>());
    presentation_ = std::make_shared<Presentation>();
    app_->manage(presentation_);
    // Added directly rather than built, so built() starts empty.
    app_->add_window("main");
  }
  void TearDown() override {
    // These references go first, so the fixture itself no longer holds the repository when its
    // folder is deleted.
    app_.reset();
    repo_.reset();
    std::filesystem::remove_all(root_);
  }

  TestApp& app() { return *app_; }
  storage::Repository& repo() { return *repo_; }

  std::filesystem::path root_;
  std::unique_ptr<TestApp> app_;
  std::shared_ptr<storage::Repository> repo_;
  std::shared_ptr<Presentation> presentation_;
};

}  // namespace zemta::testing
