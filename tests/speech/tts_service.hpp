#pragma once

// A speech-synthesis service on loopback for the tests: answers "audio/speech" with a whole
// file and "chat/completions" with an event stream, each as a script of timed pieces, and
// records what it was sent.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/loopback_server.hpp"

namespace zemta::testing {

// One piece of an answer body, written after `delay`.
struct Piece {
  std::chrono::milliseconds delay{0};
  std::string bytes;
};

inline std::string audio_event(const std::string& data) {
  return "data: " +
         nlohmann::json{{"choices", {{{"delta", {{"audio", {{"data", data}}}}}}}}}.dump() + "\n\n";
}
inline std::string text_event(const std::string& text) {
  return "data: " + nlohmann::json{{"choices", {{{"delta", {{"content", text}}}}}}}.dump() + "\n\n";
}
inline const std::string kDone = "data: [DONE]\n\n";

class TtsService {
 public:
  TtsService()
      : server_([this](httplib::Server& server) {
          auto handler = [this](const httplib::Request& req, httplib::Response& res) {
            std::vector<Piece> script;
            std::string content_type;
            int status = 200;
            {
              std::lock_guard lock(mutex_);
              ++requests_;
              bodies_.push_back(req.body);
              authorization_ = req.get_header_value("Authorization");
              paths_.push_back(req.path);
              script = script_;
              content_type = content_type_;
              status = status_;
            }
            res.status = status;
            const bool stream = content_type == "text/event-stream";
            res.set_chunked_content_provider(
                content_type, [this, script, stream](std::size_t, httplib::DataSink& sink) {
                  for (const Piece& piece : script) {
                    if (!sleep_while_connected(piece.delay, stream, sink)) return finish(false);
                    if (!piece.bytes.empty() && !sink.write(piece.bytes.data(), piece.bytes.size()))
                      return finish(false);
                  }
                  sink.done();
                  return finish(true);
                });
          };
          server.Post("/v1/audio/speech", handler);
          server.Post("/v1/chat/completions", handler);
        }) {}

  std::string url() const { return server_.origin() + "/v1"; }

  void answer(std::vector<Piece> script, std::string content_type = "text/event-stream",
              int status = 200) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
    content_type_ = std::move(content_type);
    status_ = status;
  }

  int requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::string last_body() {
    std::lock_guard lock(mutex_);
    return bodies_.empty() ? "" : bodies_.back();
  }
  std::string last_path() {
    std::lock_guard lock(mutex_);
    return paths_.empty() ? "" : paths_.back();
  }
  std::string authorization() {
    std::lock_guard lock(mutex_);
    return authorization_;
  }
  // Waits until an answer has ended, either completely or because the client went away.
  // Gives whether the client went away; false also when `timeout` passed first.
  bool wait_for_hang_up(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return ended_.wait_for(lock, timeout, [&] { return hung_up_ > 0; });
  }
  int hang_ups() {
    std::lock_guard lock(mutex_);
    return hung_up_;
  }

 private:
  // Sleeps in small steps. Event streams carry a comment line every few milliseconds meanwhile,
  // as services keep connections alive, which also tells when the client has gone away.
  static bool sleep_while_connected(std::chrono::milliseconds delay, bool stream,
                                    httplib::DataSink& sink) {
    const auto until = std::chrono::steady_clock::now() + delay;
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) return true;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          std::chrono::milliseconds(20), until - now));
      if (stream && !sink.write(":\n", 2)) return false;
    }
  }
  bool finish(bool completed) {
    {
      std::lock_guard lock(mutex_);
      if (!completed) ++hung_up_;
    }
    ended_.notify_all();
    return completed;
  }

  std::mutex mutex_;
  std::condition_variable ended_;
  std::vector<Piece> script_;
  std::string content_type_ = "text/event-stream";
  int status_ = 200;
  int requests_ = 0;
  int hung_up_ = 0;
  std::vector<std::string> bodies_;
  std::vector<std::string> paths_;
  std::string authorization_;
  LoopbackServer server_;  // last: stops (and joins its handlers) before the state above goes
};

}  // namespace zemta::testing
