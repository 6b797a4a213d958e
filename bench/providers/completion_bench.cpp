// One completion against a loopback service that answers at once: Provider (built per call, as
// the commands do) against a bare libcurl request with the same body to the same server.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "providers/provider.hpp"
#include "support/loopback_server.hpp"

namespace {

constexpr const char* kAnswer =
    R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"好的。","role":"assistant"}}],)"
    R"("id":"chatcmpl-1","object":"chat.completion","usage":{"total_tokens":12}})";
constexpr const char* kBody =
    R"({"messages":[{"content":"说一句话","role":"user"}],"model":"m","stream":false})";

// Starts the server on the first call and returns the same one afterwards. Both benchmarks call
// this before their loops, so start-up is not timed. The route is registered before start(), and
// the object is never deleted, so no destructor runs for it at exit.
zemta::testing::LoopbackServer& server() {
  static zemta::testing::LoopbackServer* loop = [] {
    auto* l = new zemta::testing::LoopbackServer();
    l->server.Post("/v1/chat/completions", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kAnswer, "application/json");
    });
    l->start();
    return l;
  }();
  return *loop;
}

void BM_ProviderComplete(benchmark::State& state) {
  const std::string url = server().url("/v1");
  for (auto _ : state) {
    // Rebuilt in each iteration because it is moved into create(), whose cost is part of the
    // measurement.
    zemta::providers::ConnectionConfig config{"c1", url, "m", "LLM"};
    auto provider = zemta::providers::Provider::create(std::move(config), "sk-bench");
    auto text = provider->complete({{"user", "说一句话"}});
    if (!text) state.SkipWithError(text.error().display().c_str());
    benchmark::DoNotOptimize(text);
  }
}

// Curl may deliver one answer in several pieces, so each is appended to the string given as
// CURLOPT_WRITEDATA. Returning anything other than the byte count received would make curl abort
// the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

void BM_BareCurl(benchmark::State& state) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string url = server().url("/v1/chat/completions");
  for (auto _ : state) {
    std::string answer;
    // A new handle per iteration starts with an empty connection cache, so every request connects
    // afresh.
    CURL* curl = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // Setting this turns the request into a POST. Curl keeps only the pointer and measures the
    // text up to its terminating zero, so the body must outlive the transfer, as this constant
    // does.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, kBody);
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BEARER);
    curl_easy_setopt(curl, CURLOPT_XOAUTH2_BEARER, "sk-bench");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("curl failed");
    // The handle uses the list without owning it, so it is freed only after the transfer.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    benchmark::DoNotOptimize(answer);
  }
}

BENCHMARK(BM_BareCurl)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ProviderComplete)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
