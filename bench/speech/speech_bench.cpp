// The native share of forwarding streamed speech: from the moment the loopback service writes
// an audio delta's event to the moment the job's callback has handed the SpeechEvent message to
// the channel. 200 deltas of 8 KiB per job, as the page receives them.
//
//   build/bench/speech/speech_bench
//
// Counters: median and p90 of that time per delta, the medians of the first and last 50 deltas
// (no growth with the index), the first delta's time alone, and the job's time per delta. Each
// case runs from a plain thread and again as an async task, as the program runs it.

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "commands/speech.hpp"
#include "providers/speech.hpp"
#include "runtime/runtime.hpp"
#include "shell/invocation.hpp"
#include "text/base64.hpp"
#include "tts_service.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace zemta;

constexpr int kDeltas = 200;

double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}
double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))];
}

// Streams the deltas `gap` apart and notes when each event was written.
class TimedStream {
 public:
  TimedStream(std::vector<std::string> deltas, std::chrono::microseconds gap)
      : deltas_(std::move(deltas)), gap_(gap), server_([this](httplib::Server& s) {
          s.Post("/v1/chat/completions", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider(
                "text/event-stream", [this](std::size_t, httplib::DataSink& sink) {
                  for (const auto& delta : deltas_) {
                    std::this_thread::sleep_for(gap_);
                    const std::string event = testing::audio_event(delta);
                    {
                      std::lock_guard lock(mutex_);
                      sent_.push_back(Clock::now());
                    }
                    if (!sink.write(event.data(), event.size())) return false;
                  }
                  sink.write(testing::kDone.data(), testing::kDone.size());
                  sink.done();
                  return true;
                });
          });
        }) {}

  std::string url() const { return server_.origin() + "/v1"; }
  std::vector<Clock::time_point> take_sent() {
    std::lock_guard lock(mutex_);
    return std::exchange(sent_, {});
  }

 private:
  std::vector<std::string> deltas_;
  std::chrono::microseconds gap_;
  std::mutex mutex_;
  std::vector<Clock::time_point> sent_;
  testing::LoopbackServer server_;
};

// The page's end: takes the message as the shell's channel does.
class NullChannel : public shell::Channel {
 public:
  shell::Result<void> send(std::string json_text) override {
    benchmark::DoNotOptimize(json_text.data());
    return {};
  }
};

providers::Provider stream_provider(const std::string& url) {
  auto config = providers::read_connection_config({{"id", "bench"},
                                                   {"url", url},
                                                   {"model", "tts"},
                                                   {"type", "TTS"},
                                                   {"protocol", "chat-audio-output"},
                                                   {"voice", "alloy"}});
  return std::move(*providers::Provider::create(std::move(*config), "sk-bench"));
}

// `in_task`: the job runs as an async task of the shared runtime, as the program runs it.
void forward_delta(benchmark::State& state, bool in_task) {
  std::vector<std::string> deltas;
  for (int i = 0; i < kDeltas; ++i)
    deltas.push_back(text::base64_encode(std::string(6144, static_cast<char>(i))));
  TimedStream stream(deltas, std::chrono::microseconds(state.range(0)));
  NullChannel channel;
  std::vector<double> all, first_quarter, last_quarter, first;
  double wall_us = 0;
  for (auto _ : state) {
    const auto started = Clock::now();
    const auto provider = stream_provider(stream.url());
    std::vector<Clock::time_point> received;
    received.reserve(kDeltas);
    auto job = [&] {
      return providers::speech(provider, "台词", "", [&](std::string chunk) -> Result<void> {
        if (auto sent = channel.send(commands::speech_audio_event(chunk)); !sent)
          return fail(AppError(sent.error()));
        received.push_back(Clock::now());
        return {};
      });
    };
    const bool ok = in_task ? runtime::Runtime::shared()
                                  .spawn([&] { return job().has_value(); })
                                  .wait()
                                  .value_or(false)
                            : job().has_value();
    if (!ok || received.size() != kDeltas) {
      state.SkipWithError("the stream did not deliver every delta");
      return;
    }
    wall_us += micros(Clock::now() - started);
    const auto sent = stream.take_sent();
    for (int i = 0; i < kDeltas; ++i) {
      const double us = micros(received[i] - sent[i]);
      all.push_back(us);
      if (i < kDeltas / 4) first_quarter.push_back(us);
      if (i >= kDeltas - kDeltas / 4) last_quarter.push_back(us);
    }
    first.push_back(micros(received[0] - sent[0]));
  }
  // Back to back, the per-delta times include waiting behind earlier deltas; the whole job's
  // time per delta is then the figure (the throughput).
  state.counters["job_time_per_delta_us"] =
      wall_us / static_cast<double>(state.iterations() * kDeltas);
  state.counters["median_us"] = median(all);
  state.counters["p90_us"] = quantile(all, 0.9);
  state.counters["median_first50_us"] = median(first_quarter);
  state.counters["median_last50_us"] = median(last_quarter);
  state.counters["first_delta_median_us"] = median(first);
}
void BM_ForwardDelta(benchmark::State& state) {
  forward_delta(state, false);
}
void BM_ForwardDeltaInTask(benchmark::State& state) {
  forward_delta(state, true);
}
// Deltas 2 ms apart (each alone) and back to back (as fast as the service can write).
BENCHMARK(BM_ForwardDelta)->Arg(2000)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_ForwardDeltaInTask)->Arg(2000)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
