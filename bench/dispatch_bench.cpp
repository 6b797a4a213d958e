// The page-to-storage save path without the web view: parsing the call body as the shell does,
// dispatching, decoding the `workspace` argument, the async task and the blocking job, against
// Repository::save_workspace alone on the same documents in the same run. Prints the ratio
// (whole path / save alone) per size at the end.
//
//   build/bench/dispatch_bench [--benchmark_min_time=...]

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "commands/speech_jobs.hpp"
#include "lib/dispatcher.hpp"
#include "lib/presentation.hpp"
#include "storage/repository.hpp"

namespace {

using nlohmann::json;

constexpr std::size_t kKiB = 1024, kMiB = 1024 * 1024;

// A headless application handle: the dispatcher needs states only.
class BenchApp : public shell::App {
 public:
  // The empty braces give a success that holds an empty path, not an error.
  shell::Result<std::filesystem::path> app_data_dir() const override { return {}; }
  shell::Result<std::filesystem::path> app_config_dir() const override { return {}; }
  shell::Result<std::shared_ptr<shell::Window>> build_window(const shell::WindowOptions&) override {
    return std::unexpected(shell::Error{"headless"});
  }
  std::shared_ptr<shell::Window> get_window(const std::string&) override { return nullptr; }
  shell::Result<void> emit(const std::string&, const json&) override { return {}; }
  // There is no main loop here, so the task runs at once on whichever thread hands it over and has
  // finished when this returns.
  void run_on_main(std::function<void()> task) override { task(); }
};

// Projects of slides with Chinese scripts, as the workbench stores them, up to `target` bytes of
// compact text.
json make_document(std::size_t target) {
  // The fixed seed makes the text repeat from run to run, so the two save benchmarks and separate
  // runs work on equal documents. Taking the raw generator output modulo the word count keeps the
  // sequence independent of the standard library's distributions.
  std::mt19937 rng(7);
  static const char* const kWords[] = {"我们", "今天", "介绍", "季度", "增长", "用户", "数据",
                                       "分析", "产品", "，",   "。",   "演讲", "页面", "模型"};
  auto chinese = [&](int words) {
    std::string text;
    for (int i = 0; i < words; ++i) text += kWords[rng() % std::size(kWords)];
    return text;
  };
  json doc = {{"projects", json::array()}, {"sessions", json::array()}};
  // Starts at the 29 bytes of the empty document, {"projects":[],"sessions":[]}. Each project's
  // own size is then added, which avoids dumping the growing document every round.
  std::size_t size = doc.dump().size();
  for (int n = 0;; ++n) {
    json slides = json::array();
    for (int page = 0; page < 12; ++page) {
      slides.push_back({{"id", "slide-" + std::to_string(n) + "-" + std::to_string(page)},
                        {"page", page},
                        {"title", chinese(4)},
                        {"script", chinese(110)},
                        {"durationSec", 60}});
    }
    json project = {{"id", "project-" + std::to_string(n)},
                    {"title", chinese(5)},
                    {"archived", false},
                    {"updatedAt", "2026-03-02T10:30:00.000Z"},
                    {"data", {{"slides", slides}, {"pdfAssetId", ""}}}};
    // The extra byte is the comma between array elements. The first project needs none, so the sum
    // is one byte too high once there is a project, which errs on the side of staying under the
    // target.
    std::size_t added = project.dump().size() + 1;
    // Checked before the project is added, so the document never exceeds the target and falls
    // short of it by less than about one project. A target too small for the first project gives
    // an empty list.
    if (size + added > target) break;
    size += added;
    doc["projects"].push_back(std::move(project));
  }
  return doc;
}

// What the benchmarks share: one repository in a temporary folder, the application handle that
// dispatch needs, and documents and call bodies built once per size. The maps matter: inserting
// another size leaves references handed out earlier valid, and the benchmarks hold such references
// across their loops.
struct Fixture {
  std::filesystem::path root;
  std::shared_ptr<zemta::storage::Repository> repo;
  BenchApp app;
  std::map<std::size_t, json> documents;
  std::map<std::size_t, std::string> bodies;

  Fixture() {
    // The process id keeps runs at the same time apart; the removal below clears what an earlier
    // process with the same id may have left.
    root = std::filesystem::temp_directory_path() /
           ("zemta-dispatch-bench-" + std::to_string(getpid()));
    std::filesystem::remove_all(root);
    auto opened = zemta::storage::Repository::open(root / "data", root / "config");
    if (!opened) {
      std::fprintf(stderr, "cannot open storage: %s\n", opened.error().display().c_str());
      std::exit(1);
    }
    repo = *opened;
    app.manage(repo);
    app.manage(std::make_shared<zemta::SpeechJobs>());
    app.manage(std::make_shared<zemta::Presentation>());
  }
  ~Fixture() { std::filesystem::remove_all(root); }

  const json& document(std::size_t size) {
    auto it = documents.find(size);
    if (it == documents.end()) it = documents.emplace(size, make_document(size)).first;
    return it->second;
  }
  // The call body as the page's bridge sends it.
  const std::string& body(std::size_t size) {
    // Built from the cached document, so both save benchmarks see the same content. The wrapping
    // {"workspace":...} adds 14 bytes to the document's compact text.
    auto it = bodies.find(size);
    if (it == bodies.end()) {
      it = bodies.emplace(size, json{{"workspace", document(size)}}.dump()).first;
    }
    return it->second;
  }
};

// Built on first use and destroyed at normal exit, which removes the folder. Listing the
// benchmarks or filtering them all out therefore opens no storage.
Fixture& fixture() {
  static Fixture f;
  return f;
}

std::size_t size_of(const benchmark::State& state) {
  return static_cast<std::size_t>(state.range(0));
}

void BM_SaveWorkspaceAlone(benchmark::State& state) {
  auto& f = fixture();
  const json& doc = f.document(size_of(state));
  for (auto _ : state) {
    // save_workspace is given the document by move, so each iteration needs a fresh copy. The copy
    // is made with the timer stopped, since it is no part of the save.
    state.PauseTiming();
    json copy = doc;
    state.ResumeTiming();
    auto saved = f.repo->save_workspace(std::move(copy));
    if (!saved) state.SkipWithError(saved.error().display().c_str());
  }
  // Counts the size of the call body rather than of the bare document, so the throughput is on the
  // same basis as BM_DispatchSaveWorkspace. The timed loop is over by now, so building the body
  // here costs no measured time.
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * f.body(size_of(state)).size()));
}

void BM_DispatchSaveWorkspace(benchmark::State& state) {
  auto& f = fixture();
  const std::string& body = f.body(size_of(state));
  for (auto _ : state) {
    // The responder refers to this local promise, so the iteration must not end before the answer
    // is set; reply.get() below waits for that. A promise takes one value, so every call needs a
    // new one.
    std::promise<shell::Reply> answered;
    auto reply = answered.get_future();
    shell::Invocation call;
    call.command = "save_workspace";
    call.window_label = "main";
    // Parsing is deliberately inside the timed part, as it belongs to the whole path. The text is
    // only read, so no paused copy is needed.
    call.args = json::parse(body);
    call.responder = std::make_shared<shell::Responder>(
        [&answered](shell::Reply r) { answered.set_value(std::move(r)); });
    zemta::dispatch(std::move(call), f.app);
    auto r = reply.get();
    if (r.kind != shell::Reply::Kind::Json) state.SkipWithError(r.text.c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// The PDF path without the web view: a 100 MiB binary argument in, the file's bytes out.
constexpr std::size_t kPdfBytes = 100 * kMiB;

std::vector<std::uint8_t> make_pdf() {
  std::vector<std::uint8_t> pdf(kPdfBytes);
  // Writes one byte in each 4096, holding the block number modulo 256: offset 8192 gets 2, and
  // offset 1 MiB, block 256, gets 0 again. The rest stays zero.
  for (std::size_t i = 0; i < pdf.size(); i += 4096) pdf[i] = static_cast<std::uint8_t>(i >> 12);
  const char head[] = "%PDF-1.7\n";
  // The array has 10 bytes with its terminating zero, so 9 are copied. This has to follow the
  // loop, which would otherwise overwrite the leading percent sign with 0.
  std::copy(head, head + sizeof head - 1, pdf.begin());
  return pdf;
}

// Turns the asynchronous dispatch into a blocking call: the responder fulfils the promise and
// get() waits for it, keeping the promise alive until then. Callers fill in the command, arguments
// and blobs; the window label and responder are set here, replacing any they had.
shell::Reply call(shell::Invocation invocation) {
  std::promise<shell::Reply> answered;
  auto reply = answered.get_future();
  invocation.window_label = "main";
  invocation.responder = std::make_shared<shell::Responder>(
      [&answered](shell::Reply r) { answered.set_value(std::move(r)); });
  zemta::dispatch(std::move(invocation), fixture().app);
  return reply.get();
}

void BM_DispatchSavePdf(benchmark::State& state) {
  const auto pdf = make_pdf();
  for (auto _ : state) {
    state.PauseTiming();
    shell::Invocation invocation;
    invocation.command = "save_pdf";
    // The bytes argument carries no data, only an object with 0 under kBlobKey. The data travels
    // in blobs, where the one element pushed below has index 0.
    invocation.args = {{"id", "bench"}, {"bytes", {{shell::kBlobKey, 0u}}}};
    // Copies the full 100 MiB, which is why the timer is stopped; the invocation is moved away in
    // each iteration.
    invocation.blobs.push_back(pdf);
    state.ResumeTiming();
    auto r = call(std::move(invocation));
    if (r.kind != shell::Reply::Kind::Json) state.SkipWithError(r.text.c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPdfBytes));
}

void BM_DispatchLoadPdf(benchmark::State& state) {
  // Stores the file before timing starts, so this benchmark also works when a filter selects it
  // alone.
  if (!fixture().repo->put_pdf("bench", make_pdf())) state.SkipWithError("cannot store the PDF");
  for (auto _ : state) {
    shell::Invocation invocation;
    invocation.command = "load_pdf";
    invocation.args = {{"id", "bench"}};
    auto r = call(std::move(invocation));
    // Compares the length only, as checking 100 MiB of content would add to the measured time.
    if (r.bytes.size() != kPdfBytes) state.SkipWithError("wrong answer");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPdfBytes));
}

void BM_GetPdfAlone(benchmark::State& state) {
  if (!fixture().repo->put_pdf("bench", make_pdf())) state.SkipWithError("cannot store the PDF");
  for (auto _ : state) {
    auto bytes = fixture().repo->get_pdf("bench");
    if (!bytes || bytes->size() != kPdfBytes) state.SkipWithError("wrong answer");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPdfBytes));
}

// Wall time is used because dispatched work runs on other threads while the calling thread waits,
// and that thread's CPU time would leave it out.
BENCHMARK(BM_GetPdfAlone)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DispatchSavePdf)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DispatchLoadPdf)->Unit(benchmark::kMillisecond)->UseRealTime();

// The two parts of the whole path: the shell's parse of the call body, and what the command
// layer adds on an already parsed argument object (matching, decoding, the two pool hops, the
// save itself).
void BM_ParseCallBody(benchmark::State& state) {
  const std::string& body = fixture().body(size_of(state));
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_DispatchParsedSave(benchmark::State& state) {
  // Parsed once, outside the loop; each iteration then copies the result with the timer stopped.
  // This separates the command layer's cost from that of BM_ParseCallBody.
  const json args = json::parse(fixture().body(size_of(state)));
  for (auto _ : state) {
    state.PauseTiming();
    shell::Invocation invocation;
    invocation.command = "save_workspace";
    invocation.args = args;
    state.ResumeTiming();
    auto r = call(std::move(invocation));
    if (r.kind != shell::Reply::Kind::Json) state.SkipWithError(r.text.c_str());
  }
}

void sizes(benchmark::internal::Benchmark* b) {
  // The sizes are 102400, 1048576 and 25100288 bytes. RatioReporter::Finalize repeats this list
  // and looks results up by name, such as BM_ParseCallBody/102400, so a size changed only here
  // drops out of the summary. UseRealTime would also break the lookup, since it adds a suffix to
  // the name.
  b->Arg(100 * kKiB)->Arg(kMiB)->Arg(24 * kMiB - 64 * kKiB)->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_SaveWorkspaceAlone)->Apply(sizes);
BENCHMARK(BM_DispatchSaveWorkspace)->Apply(sizes);
BENCHMARK(BM_ParseCallBody)->Apply(sizes);
BENCHMARK(BM_DispatchParsedSave)->Apply(sizes);

// Keeps each run's mean time so the ratio can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // The median of repetitions when there are any, else the single run.
      if (run.run_type == Run::RT_Iteration && !medians_.count(run.run_name.str())) {
        // The adjusted time is per iteration in the benchmark's own unit, which sizes() sets to
        // milliseconds; the summary prints it as such. Without a median, a later repetition
        // replaces an earlier one.
        times_[run.run_name.str()] = run.GetAdjustedRealTime();
      } else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        // Remembers that this name has its median, so a single run reported later cannot replace
        // it.
        medians_.insert(run.run_name.str());
        times_[run.run_name.str()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nsave_workspace from the call body vs save_workspace alone:\n");
    for (std::size_t size : {100 * kKiB, kMiB, 24 * kMiB - 64 * kKiB}) {
      auto alone = times_.find("BM_SaveWorkspaceAlone/" + std::to_string(size));
      auto whole = times_.find("BM_DispatchSaveWorkspace/" + std::to_string(size));
      // A filter may have left out either side, and then there is no ratio to print for this size.
      // The parse and parsed-argument figures are optional and only extend the line.
      if (alone == times_.end() || whole == times_.end()) continue;
      auto parse = times_.find("BM_ParseCallBody/" + std::to_string(size));
      auto parsed = times_.find("BM_DispatchParsedSave/" + std::to_string(size));
      std::printf("  %9zu bytes: alone %8.2f ms, whole path %8.2f ms, ratio %.2f", size,
                  alone->second, whole->second, whole->second / alone->second);
      if (parse != times_.end() && parsed != times_.end()) {
        std::printf(" (body parse %.2f ms; command layer on parsed args %.2f ms, ratio %.2f)",
                    parse->second, parsed->second, parsed->second / alone->second);
      }
      std::printf("\n");
    }
  }

 private:
  std::map<std::string, double> times_;
  std::set<std::string> medians_;
};

}  // namespace

// Written out instead of using BENCHMARK_MAIN because the custom reporter has to be passed in.
// Initialize comes first, so that flags such as the filter are in effect for the run, and the
// library calls Finalize once the benchmarks are done.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
