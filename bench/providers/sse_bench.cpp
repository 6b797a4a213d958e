// Event-stream reader throughput over 64 MiB of audio-delta events, against a plain memchr pass
// for line feeds over the same bytes. Both read the stream in 16 KiB pieces, as curl hands it.

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

#include "providers/sse.hpp"
#include "text/base64.hpp"

namespace {

constexpr std::size_t kStreamBytes = 64u << 20;
constexpr std::size_t kPiece = 16 * 1024;

// 100 ms of 24 kHz PCM16 per delta, as Base64, inside a chat-completion chunk.
const std::string& stream() {
  static const std::string s = [] {
    std::mt19937 rng(7);
    std::string pcm(4800, '\0');
    std::string out;
    out.reserve(kStreamBytes + 16384);
    out += ": connected\n\n";
    out +=
        "data: "
        "{\"choices\":[{\"delta\":{\"role\":\"assistant\"},\"index\":0}],\"id\":\"chatcmpl-1\"}"
        "\n\n";
    for (int n = 0; out.size() < kStreamBytes; ++n) {
      for (char& c : pcm) c = static_cast<char>(rng());
      out += "data: {\"choices\":[{\"delta\":{\"audio\":{\"data\":\"";
      out += zemta::text::base64_encode(pcm);
      out +=
          "\",\"id\":\"audio_1\"}},\"finish_reason\":null,\"index\":0}],\"created\":1765000000,"
          "\"id\":\"chatcmpl-1\",\"model\":\"audio-model\",\"object\":\"chat.completion.chunk\"}"
          "\n\n";
    }
    out += "data: [DONE]\n\n";
    return out;
  }();
  return s;
}

void BM_SseReader(benchmark::State& state) {
  const std::string& s = stream();
  static const nlohmann::json::json_pointer kData("/choices/0/delta/audio/data");
  std::size_t audio = 0;
  const zemta::providers::sse::Handler handler =
      [&](const nlohmann::json& v) -> zemta::Result<bool> {
    if (v.contains(kData)) audio += v.at(kData).get_ref<const std::string&>().size();
    return false;
  };
  for (auto _ : state) {
    zemta::providers::sse::Parser parser;
    for (std::size_t at = 0; at < s.size(); at += kPiece) {
      auto pushed = parser.push(std::string_view(s).substr(at, kPiece), handler);
      if (!pushed || *pushed) break;
    }
    benchmark::DoNotOptimize(audio);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}

void BM_MemchrLineFeeds(benchmark::State& state) {
  const std::string& s = stream();
  for (auto _ : state) {
    std::size_t lines = 0;
    for (std::size_t at = 0; at < s.size(); at += kPiece) {
      const char* p = s.data() + at;
      const char* end = s.data() + std::min(s.size(), at + kPiece);
      while (const void* lf = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
        ++lines;
        p = static_cast<const char*>(lf) + 1;
      }
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}

BENCHMARK(BM_MemchrLineFeeds)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SseReader)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
