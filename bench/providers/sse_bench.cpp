// Event-stream reader throughput over 64 MiB of chat-completion events, of audio deltas (long
// Base64 strings) and of text deltas (a few characters each), read in 16 KiB pieces as curl hands
// them, with the handlers' own lookups. The baseline reads the same bytes with std::getline and
// nlohmann's parser. `sse_bench --write-stream=audio|text FILE` writes a stream for other readers
// of the same bytes (bench/providers/sse_compare.sh).

#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "providers/sse.hpp"
#include "text/base64.hpp"

namespace {

using nlohmann::json;

constexpr std::size_t kStreamBytes = 64u << 20;
constexpr std::size_t kPiece = 16 * 1024;

const std::string kHead =
    ": connected\n\n"
    "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"},\"index\":0}],\"id\":\"chatcmpl-1\"}"
    "\n\n";

// 100 ms of 24 kHz PCM16 per delta, as Base64, inside a chat-completion chunk.
std::string audio_stream() {
  std::mt19937 rng(7);
  std::string pcm(4800, '\0');
  std::string out = kHead;
  out.reserve(kStreamBytes + 16384);
  while (out.size() < kStreamBytes) {
    for (char& c : pcm) c = static_cast<char>(rng());
    out += "data: {\"choices\":[{\"delta\":{\"audio\":{\"data\":\"";
    out += zemta::text::base64_encode(pcm);
    out +=
        "\",\"id\":\"audio_1\"}},\"finish_reason\":null,\"index\":0}],\"created\":1765000000,"
        "\"id\":\"chatcmpl-1\",\"model\":\"audio-model\",\"object\":\"chat.completion.chunk\"}"
        "\n\n";
  }
  return out + "data: [DONE]\n\n";
}

// A transcript streamed a few characters at a time.
std::string text_stream() {
  static const char* pieces[] = {"你好", "，",    "各位",   "今天",  "我们", "介绍", "。",
                                 " the", " deck", " slide", " 2026", "\\n",  "「",   "」"};
  std::mt19937 rng(11);
  std::string out = kHead;
  out.reserve(kStreamBytes + 16384);
  while (out.size() < kStreamBytes) {
    out +=
        "data: {\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"created\":1765000000,"
        "\"model\":\"asr-model\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"";
    for (int n = 1 + static_cast<int>(rng() % 3); n > 0; --n)
      out += pieces[rng() % std::size(pieces)];
    out += "\"},\"finish_reason\":null}]}\n\n";
  }
  return out + "data: [DONE]\n\n";
}

const std::string& stream(std::string_view kind) {
  if (kind == "audio") {
    static const std::string audio = audio_stream();
    return audio;
  }
  static const std::string text = text_stream();
  return text;
}

// The size of the string each handler of the program looks for.
std::size_t delta_size(const json& event) {
  static const json::json_pointer kAudio("/choices/0/delta/audio/data");
  static const json::json_pointer kText("/choices/0/delta/content");
  for (const auto* pointer : {&kAudio, &kText}) {
    if (event.contains(*pointer)) {
      if (const auto* s = event.at(*pointer).get_ptr<const std::string*>()) return s->size();
    }
  }
  return 0;
}

void BM_SseReader(benchmark::State& state, std::string_view kind) {
  const std::string& s = stream(kind);
  std::size_t seen = 0;
  const zemta::providers::sse::Handler handler = [&](const json& v) -> zemta::Result<bool> {
    seen += delta_size(v);
    return false;
  };
  for (auto _ : state) {
    zemta::providers::sse::Parser parser;
    for (std::size_t at = 0; at < s.size(); at += kPiece) {
      auto pushed = parser.push(std::string_view(s).substr(at, kPiece), handler);
      if (!pushed || *pushed) break;
    }
    benchmark::DoNotOptimize(seen);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}

// The plain way: one line at a time, each data line handed to nlohmann's parser.
void BM_GetlineNlohmann(benchmark::State& state, std::string_view kind) {
  const std::string& s = stream(kind);
  std::size_t seen = 0;
  for (auto _ : state) {
    std::istringstream in(s);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.starts_with("data: ")) continue;
      const std::string_view data = std::string_view(line).substr(6);
      if (data == "[DONE]") break;
      seen += delta_size(json::parse(data));
    }
    benchmark::DoNotOptimize(seen);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}

BENCHMARK_CAPTURE(BM_SseReader, audio, "audio")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SseReader, text, "text")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GetlineNlohmann, audio, "audio")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GetlineNlohmann, text, "text")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  constexpr std::string_view kWrite = "--write-stream=";
  if (argc == 3 && std::string_view(argv[1]).starts_with(kWrite)) {
    const std::string_view kind = std::string_view(argv[1]).substr(kWrite.size());
    if (kind != "audio" && kind != "text") return 2;
    std::ofstream(argv[2], std::ios::binary) << stream(kind);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
