// A speech request beside model calls that wait: 200 completions go to a service that takes
// their connections and never answers, each a detached task on the shared async runtime as the
// commands run them; then one speech request goes to a service that answers at once.
//
//   build/bench/providers/waiting_bench
//
// Counters: leave_ms, from starting the speech task to its request reaching the service (past
// 15 s the waiting calls are cancelled so that it can leave at all); threads and rss_mib of the
// process while the 200 wait (the loopback server's threads included), threads_added since
// before the calls.

#include <sys/socket.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "providers/provider.hpp"
#include "providers/speech.hpp"
#include "runtime/runtime.hpp"
#include "support/loopback_server.hpp"

namespace {

using namespace zemta;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kWaiting = 200;
constexpr auto kGiveUp = 15s;

int thread_count() {
  int n = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(dir)) n += entry->d_name[0] != '.';
    ::closedir(dir);
  }
  return n;
}

double rss_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// Listens with room for every waiting call and never accepts: the kernel completes each
// handshake and takes the request, and no answer ever comes.
class NeverAnswering {
 public:
  NeverAnswering() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 1024);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/v1";
  }
  ~NeverAnswering() { ::close(fd_); }
  const std::string& url() const { return url_; }

 private:
  int fd_;
  std::string url_;
};

// Notes when the first speech request arrives.
class Arrival {
 public:
  void mark() {
    std::lock_guard lock(mutex_);
    if (!at_) at_ = Clock::now();
    cv_.notify_all();
  }
  std::optional<Clock::time_point> wait_until(Clock::time_point until) {
    std::unique_lock lock(mutex_);
    cv_.wait_until(lock, until, [&] { return at_.has_value(); });
    return at_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<Clock::time_point> at_;
};

void BM_SpeechLeavesBesideWaitingCalls(benchmark::State& state) {
  for (auto _ : state) {
    NeverAnswering silent;
    Arrival arrival;
    testing::LoopbackServer working([&](httplib::Server& server) {
      server.Post("/v1/audio/speech", [&](const httplib::Request&, httplib::Response& res) {
        arrival.mark();
        res.set_content(std::string("ID3\x03\0\0\0\0\0\0", 10), "audio/mpeg");
      });
    });
    const int threads_before = thread_count();

    std::mutex mutex;
    std::vector<net::Cancel> cancels;
    std::atomic<int> ended = 0;
    for (int i = 0; i < kWaiting; ++i) {
      runtime::Runtime::shared().spawn_detached([&] {
        auto provider = providers::Provider::create({"llm", silent.url(), "m", "LLM"}, "sk-bench");
        if (provider) {
          {
            std::lock_guard lock(mutex);
            cancels.push_back(provider->client.cancel());
          }
          (void)provider->complete({{"user", "在吗"}});
        }
        ++ended;
      });
    }
    std::this_thread::sleep_for(1s);  // time for every call that can to connect and send
    const int threads = thread_count();
    const double rss = rss_mib();

    std::atomic<bool> spoken = false;
    const auto asked = Clock::now();
    runtime::Runtime::shared().spawn_detached([&] {
      providers::ConnectionConfig config{"tts", working.url("/v1"), "tts", "TTS"};
      config.protocol_choice = providers::Protocol::AudioSpeech;
      auto provider = providers::Provider::create(std::move(config), "sk-bench");
      if (provider) {
        (void)providers::speech(*provider, "开始", "alloy",
                                [](std::string) -> Result<void> { return {}; });
      }
      spoken = true;
    });
    auto left = arrival.wait_until(asked + kGiveUp);
    auto cancel_all = [&] {
      std::lock_guard lock(mutex);
      for (const auto& cancel : cancels) cancel.cancel();
    };
    // Calls still queued start later and need their own cancel: repeat until the request left.
    while (!left) {
      cancel_all();
      left = arrival.wait_until(Clock::now() + 10ms);
    }
    state.SetIterationTime(std::chrono::duration<double>(*left - asked).count());
    state.counters["leave_ms"] = std::chrono::duration<double, std::milli>(*left - asked).count();
    state.counters["threads"] = threads;
    state.counters["threads_added"] = threads - threads_before;
    state.counters["rss_mib"] = rss;

    // Calls that started late may not have their cancel yet: again until all have ended.
    while (ended < kWaiting || !spoken) {
      cancel_all();
      std::this_thread::sleep_for(10ms);
    }
  }
}
BENCHMARK(BM_SpeechLeavesBesideWaitingCalls)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
