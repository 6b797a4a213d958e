// Workspace save and load against their floor: one compact dump of the same value plus one
// SQLite upsert of the same bytes (same pragmas, same schema), measured in the same run.
// The three run interleaved in one loop. Afterwards prints a summary with the ratio
// save/(dump+upsert) and the peak memory of each call relative to the compact text size.
//
//   build/bench/storage_bench [--benchmark_min_time=...]

#include <malloc.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "storage/repository.hpp"

namespace {

using nlohmann::json;
using zemta::storage::Repository;

// Builds documents of three sizes in a fixture, times saves and loads of each, then measures
// memory in separate calls once the timing is over. The timed functions reach the fixture through
// one global pointer, so it has to be set before the benchmarks run. Each document and its compact
// text are looked up by the requested byte count, not by the length actually reached. The reporter
// keeps the timings under the registered names, from which the closing table picks them up again.
constexpr std::size_t kKiB = 1024, kMiB = 1024 * 1024;

struct Size {
  const char* label;
  std::size_t bytes;
};
// The largest stays just under the 24 MiB limit so that every save is accepted.
const Size kSizes[] = {{"100KiB", 100 * kKiB}, {"1MiB", kMiB}, {"24MiB", 24 * kMiB - 64 * kKiB}};

// A workspace document shaped like the real one: projects with slides and Chinese scripts,
// sessions with event timelines, materials and connections.
class DocumentMaker {
 public:
  // Adds items in the rotation project, session, material until the next one would pass the
  // target, so the compact text ends at or just below it. A target smaller than the fixed skeleton
  // still returns the skeleton whole.
  json make(std::size_t target) {
    json doc = {{"projects", json::array()},
                {"sessions", json::array()},
                {"materials", json::array()},
                {"connections", json::array()},
                {"bindings", {{"llm", "1734512345678"}, {"tts", "1734512345679"}, {"asr", ""}}}};
    // The ids count up from 1734512345678, so the "llm" binding names the LLM connection at i = 0
    // and "tts" names the TTS one at i = 1.
    for (int i = 0; i < 3; ++i) {
      doc["connections"].push_back({{"id", std::to_string(1734512345678 + i)},
                                    {"name", "服务 " + std::to_string(i)},
                                    {"type", i == 0 ? "LLM" : "TTS"},
                                    {"url", "https://api.example.com/v1"},
                                    {"model", "model-" + std::to_string(i)},
                                    {"vendor", "自定义"}});
    }
    std::size_t size = doc.dump().size();
    for (int n = 0; size < target; ++n) {
      json item;
      const char* list = n % 3 == 0 ? "projects" : n % 3 == 1 ? "sessions" : "materials";
      if (n % 3 == 0) item = project(n);
      if (n % 3 == 1) item = session(n);
      if (n % 3 == 2) item = material(n);
      // The extra byte is the comma between array elements. The first item of a list has none, so
      // the running size may exceed the real one by up to three bytes but never falls below it.
      const std::size_t added = item.dump().size() + 1;
      if (size + added > target) break;
      size += added;
      doc[list].push_back(std::move(item));
    }
    return doc;
  }

 private:
  // Returns at least the requested number of characters. The last word is not cut, so chinese(8)
  // can give up to 10: with 1 still to go, a three-character word may be drawn.
  std::string chinese(int chars) {
    static const char* const kWords[] = {
        "我们",   "今天", "介绍", "季度", "增长", "用户", "数据", "分析", "产品", "市场",
        "团队",   "目标", "策略", "客户", "体验", "平台", "模型", "语音", "合成", "演讲",
        "幻灯片", "页面", "，",   "。",   "、",   "：",   "“",    "”",    "的",   "了",
        "在",     "是",   "和",   "与",   "对",   "将",   "会"};
    std::string text;
    // The distribution includes its upper bound, hence the - 1.
    std::uniform_int_distribution<int> pick(0, std::size(kWords) - 1);
    while (chars > 0) {
      const char* word = kWords[pick(rng_)];
      text += word;
      // Each character in the table takes three bytes in UTF-8, so bytes / 3 is the character
      // count. A word with ASCII or four-byte characters would break this count.
      chars -= static_cast<int>(std::string_view(word).size() / 3);
    }
    return text;
  }
  std::string uuid() {
    static const char kHex[] = "0123456789abcdef";
    // The fixed 4 and 8 are the version and variant digits of a random UUID; the other 30 digits
    // are drawn from the generator.
    std::string id = "xxxxxxxx-xxxx-4xxx-8xxx-xxxxxxxxxxxx";
    for (char& c : id) {
      if (c == 'x') c = kHex[rng_() % 16];
    }
    return id;
  }
  json project(int n) {
    json slides = json::array();
    for (int page = 0; page < 12; ++page) {
      slides.push_back({{"id", uuid()},
                        {"page", page},
                        {"title", chinese(8)},
                        {"script", chinese(220)},
                        {"notes", chinese(40)},
                        {"durationSec", 60 + page}});
    }
    // Projects only get n = 0, 3, 6 and so on, so n % 7 == 0 holds at 0, 21, 42: every seventh
    // project is archived.
    return {{"id", uuid()},
            {"title", chinese(10)},
            {"description", chinese(60)},
            {"archived", n % 7 == 0},
            {"createdAt", "2026-03-01T09:00:00.000Z"},
            {"updatedAt", "2026-03-02T10:30:00.000Z"},
            {"data", {{"slides", slides}, {"pdfAssetId", uuid()}, {"audience", chinese(20)}}}};
  }
  // Events lie 47 seconds apart, the last at 29 * 47 = 1363, inside the session's 1410 seconds.
  json session(int) {
    json events = json::array();
    for (int e = 0; e < 30; ++e) {
      events.push_back({{"id", uuid()},
                        {"type", e % 5 == 0 ? "pause" : "page"},
                        {"page", e},
                        {"at", e * 47},
                        {"note", chinese(12)}});
    }
    return {{"id", uuid()},
            {"projectId", uuid()},
            {"startedAt", "2026-03-03T14:00:00.000Z"},
            {"durationSec", 1410},
            {"events", events}};
  }
  json material(int) {
    return {{"id", uuid()}, {"title", chinese(12)}, {"content", chinese(600)}, {"tags", {"背景"}}};
  }

  // The fixed seed gives the same documents on each run of a build. One generator serves all sizes
  // in turn, so reordering or adding sizes changes the content of those made later.
  std::mt19937 rng_{20261216};
};

struct Fixture {
  std::filesystem::path root;
  std::shared_ptr<Repository> repo;
  sqlite3* floor_db = nullptr;  // a plain database configured like the repository's
  std::map<std::size_t, json> docs;
  std::map<std::size_t, std::string> texts;

  Fixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zemta-bench-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the string must be writable and holds the
    // real folder name only after this call.
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    auto opened = Repository::open(root / "data", root / "config");
    if (!opened) {
      std::fprintf(stderr, "open failed: %s\n", opened.error().display().c_str());
      std::abort();
    }
    repo = *opened;
    std::filesystem::create_directories(root / "floor");
    sqlite3_open((root / "floor" / "workspace.sqlite3").c_str(), &floor_db);
    sqlite3_busy_timeout(floor_db, 5000);
    sqlite3_exec(floor_db,
                 "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; CREATE TABLE workspace (id "
                 "INTEGER PRIMARY KEY CHECK(id = 1), body TEXT NOT NULL);",
                 nullptr, nullptr, nullptr);
    DocumentMaker maker;
    for (const Size& size : kSizes) {
      docs[size.bytes] = maker.make(size.bytes);
      texts[size.bytes] = docs[size.bytes].dump();
      // Grow both database files and their logs once, so no run pays for first growth.
      if (!repo->save_workspace(docs[size.bytes])) std::abort();
      upsert_floor(texts[size.bytes]);
    }
  }
  // Both databases are let go of before their folder is deleted.
  ~Fixture() {
    sqlite3_close(floor_db);
    repo.reset();
    std::filesystem::remove_all(root);
  }

  void upsert_floor(const std::string& text) const {
    // The statement is prepared anew for each call and runs in its own implicit transaction, so
    // the floor's time includes preparation and commit.
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(floor_db,
                       "INSERT INTO workspace(id,body) VALUES (1,?1) ON CONFLICT(id) DO UPDATE "
                       "SET body=excluded.body",
                       -1, &statement, nullptr);
    // SQLITE_STATIC makes SQLite read the caller's buffer without copying it, so the text must
    // stay unchanged until the statement is finalized.
    sqlite3_bind_text64(statement, 1, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
    if (sqlite3_step(statement) != SQLITE_DONE) std::abort();
    sqlite3_finalize(statement);
  }
};

// Points at a local of main, which outlives the benchmark runs.
Fixture* fixture = nullptr;

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Save against its floor, interleaved in every iteration so that a busy machine slows all three
// alike. The iteration time is the save; the floor parts are counters.
void bench_save(benchmark::State& state, std::size_t size) {
  const json& doc = fixture->docs.at(size);
  double save = 0, dump = 0, upsert = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    std::string text = doc.dump();
    // Keeps the compiler from dropping the dump as unused work.
    benchmark::DoNotOptimize(text.data());
    dump += ms_since(start);
    start = Clock::now();
    fixture->upsert_floor(text);
    upsert += ms_since(start);
    text = {};
    // The clock restarts here, so resetting the text counts towards neither the upsert nor the
    // save.
    start = Clock::now();
    if (!fixture->repo->save_workspace(doc)) state.SkipWithError("save failed");
    const double took = ms_since(start);
    save += took;
    // The library expects seconds: a save of 250 ms is passed as 0.25. The value counts only
    // because main registers this benchmark with UseManualTime.
    state.SetIterationTime(took / 1000.0);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["dump_ms"] = dump / n;
  state.counters["upsert_ms"] = upsert / n;
  // A ratio of totals, so the iteration count cancels out: 300 ms of saves against 100 ms of dumps
  // and 150 ms of upserts gives 1.2.
  state.counters["save_per_floor"] = save / (dump + upsert);
  state.SetBytesProcessed(state.iterations() * fixture->texts.at(size).size());
}

void bench_load(benchmark::State& state, std::size_t size) {
  // Stores the document of this size first, because whatever ran before may have left another; the
  // fixture itself leaves the largest.
  if (!fixture->repo->save_workspace(fixture->docs.at(size))) state.SkipWithError("save failed");
  for (auto _ : state) {
    auto loaded = fixture->repo->load_workspace();
    if (!loaded || !*loaded) state.SkipWithError("load failed");
    state.PauseTiming();  // the caller's teardown of the value is not part of loading
    loaded = {};
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * fixture->texts.at(size).size());
}

// Peak resident memory an operation adds above what the process held before it.
long kib_field(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // Matches only at the start of the line. stol skips the padding after the field name and stops
    // before the "kB" unit.
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return -1;
}

template <class Op>
double peak_added_bytes(Op op) {
  // Hands free heap pages back to the system. Otherwise the operation could reuse pages already
  // counted as resident, and its peak would look too small.
  malloc_trim(0);
  // The temporary stream closes at the end of this statement, so the reset reaches the kernel
  // before the operation starts.
  std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
  const long before = kib_field("VmRSS:");
  op();
  const long peak = kib_field("VmHWM:");
  // The fields are in KiB: 50000 before and a peak of 98000 give 48000 * 1024 = 49152000 bytes.
  return (peak - before) * 1024.0;
}

class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Skips aggregate rows such as mean and median. With repetitions, each run overwrites the
      // figures of the one before, so the last one stays.
      if (run.run_type != Run::RT_Iteration) continue;
      // function_name is the registered name without the suffixes the library adds for options
      // such as minimum time, so it equals the key main looks up.
      Figures& f = figures[run.run_name.function_name];
      // Time per iteration in the benchmark's own unit, which is milliseconds for those registered
      // here.
      f.ms = run.GetAdjustedRealTime();
      for (const auto& [name, counter] : run.counters) f.counters[name] = counter.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  struct Figures {
    double ms = 0;
    std::map<std::string, double> counters;
  };
  std::map<std::string, Figures> figures;
};

}  // namespace

int main(int argc, char** argv) {
  Fixture data;
  fixture = &data;
  for (const Size& size : kSizes) {
    // The name prefix and label must match the lookups after the run, or the table shows zeros.
    benchmark::RegisterBenchmark((std::string("save_workspace/") + size.label).c_str(), &bench_save,
                                 size.bytes)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2.0)
        ->UseManualTime();
    benchmark::RegisterBenchmark((std::string("load_workspace/") + size.label).c_str(), &bench_load,
                                 size.bytes)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2.0)
        ->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  Collector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\n%-8s %12s %10s %10s %10s %10s %16s %11s %11s\n", "size", "text bytes", "save ms",
              "load ms", "dump ms", "upsert ms", "save/(dump+ups)", "save peak", "load peak");
  for (const Size& size : kSizes) {
    const std::string label = size.label;
    // A benchmark left out by a filter has no entry, so operator[] adds one with zeros. Inserting
    // the load entry does not invalidate this reference.
    const auto& save = reporter.figures["save_workspace/" + label];
    const auto& load = reporter.figures["load_workspace/" + label];
    auto counter = [&](const char* name) {
      auto it = save.counters.find(name);
      return it == save.counters.end() ? 0.0 : it->second;
    };
    const double text = static_cast<double>(data.texts.at(size.bytes).size());
    const json& doc = data.docs.at(size.bytes);
    (void)data.repo->save_workspace(doc);  // steady state: the previous save was of this size
    const double save_peak = peak_added_bytes([&] { (void)data.repo->save_workspace(doc); });
    // Loads what the save above stored. The value dies inside the lambda, but the high-water mark
    // still includes it.
    const double load_peak = peak_added_bytes([&] { auto loaded = data.repo->load_workspace(); });

    std::printf("%-8s %12.0f %10.2f %10.2f %10.2f %10.2f %16.2f %10.2fx %10.2fx\n", size.label,
                text, save.ms, load.ms, counter("dump_ms"), counter("upsert_ms"),
                counter("save_per_floor"), save_peak / text, load_peak / text);
  }
  std::printf("peak: resident memory added during one call, as a multiple of the compact text\n");
  benchmark::Shutdown();
  return 0;
}
