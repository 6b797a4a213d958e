// Crash safety of the workspace database: a child process saves documents of 10 KiB to 8 MiB
// one after another through the real Repository and is killed with SIGKILL at a random moment;
// after each kill the database opens, passes PRAGMA integrity_check and holds exactly the last
// document whose save the child saw succeed, or the one it was saving, never anything else.
//
// ctest runs a couple of dozen saves; the full measurement (200 saves) is
//   ZEMTA_CRASH_SAVES=200 build/tests/storage_tests --gtest_filter='CrashSafety.*'
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/repository.hpp"
#include "test_support.hpp"

namespace zemta::storage {
namespace {

using nlohmann::json;
using testing::RawDb;
using testing::TempDir;

// The document of save number `seq`: its size spread evenly on a log scale from 10 KiB to
// 8 MiB, its text different in every save so a mixture of two would show.
json document(std::uint64_t seq) {
  std::mt19937_64 random(seq);
  const double low = std::log(10.0 * 1024), high = std::log(8.0 * 1024 * 1024);
  const auto bytes =
      static_cast<std::size_t>(std::exp(std::uniform_real_distribution<double>(low, high)(random)));
  std::string text;
  text.reserve(bytes);
  for (std::size_t block = 0; text.size() < bytes; ++block) {
    text.append(std::min<std::size_t>(4096, bytes - text.size()),
                static_cast<char>('a' + (seq + block) % 26));
  }
  return json{{"seq", seq}, {"text", std::move(text)}};
}

// Saves from `first` on until killed, reporting each save that succeeded on `report`.
[[noreturn]] void save_until_killed(const std::filesystem::path& root, std::uint64_t first,
                                    int report) {
  auto repo = Repository::open(root / "data", root / "config");
  if (!repo) ::_exit(2);
  for (std::uint64_t seq = first;; ++seq) {
    if (!(*repo)->save_workspace(document(seq))) ::_exit(3);
    if (::write(report, &seq, sizeof seq) != sizeof seq) ::_exit(4);
  }
}

std::uint64_t save_count() {
  const char* text = std::getenv("ZEMTA_CRASH_SAVES");
  return text != nullptr ? std::strtoull(text, nullptr, 10) : 24;
}

TEST(CrashSafety, AKilledSaveLeavesTheLastSavedDocumentOrTheOneInFlight) {
  TempDir dir;
  std::mt19937 random(std::random_device{}());
  std::optional<std::uint64_t> last_saved;  // as the child reported it
  std::uint64_t next = 0;                   // the first save of the next child
  int in_flight_found = 0;
  std::uint64_t saves = 0;
  const std::uint64_t wanted = save_count();
  int kills = 0;
  double alive_ms = 0;

  for (int round = 0; saves < wanted; ++round) {
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_ends[0]);
      save_until_killed(dir.path(), next, pipe_ends[1]);
    }
    ::close(pipe_ends[1]);
    // Up to about two saves' time, as measured so far, so most kills land inside a save.
    const int longest =
        saves == 0 ? 1500 : static_cast<int>(std::clamp<double>(2.0 * alive_ms / saves, 20, 3000));
    const int delay = std::uniform_int_distribution<int>(0, longest)(random);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    alive_ms += delay;
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    ++kills;
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child ended by itself, status " << status;
    std::uint64_t seq = 0;
    while (::read(pipe_ends[0], &seq, sizeof seq) == sizeof seq) {
      last_saved = seq;
      ++saves;
    }
    ::close(pipe_ends[0]);

    // A kill before the first start had made its database leaves nothing to check there.
    if (const auto db = dir.path() / "data" / "workspace.sqlite3"; std::filesystem::exists(db)) {
      RawDb raw(db);
      ASSERT_EQ(raw.one("PRAGMA integrity_check"), "ok") << "round " << round;
    }
    auto repo = Repository::open(dir.path() / "data", dir.path() / "config");
    ASSERT_TRUE(repo) << repo.error().display();
    auto loaded = (*repo)->load_workspace();
    ASSERT_TRUE(loaded) << "round " << round << ": " << loaded.error().display();
    const std::uint64_t in_flight = last_saved ? *last_saved + 1 : next;
    if (!*loaded) {
      ASSERT_FALSE(last_saved) << "round " << round << ": the saved document is gone";
      continue;
    }
    const std::uint64_t stored = (**loaded)["seq"].get<std::uint64_t>();
    ASSERT_TRUE((last_saved && stored == *last_saved) || stored == in_flight)
        << "round " << round << ": stored save " << stored << ", last saved "
        << (last_saved ? std::to_string(*last_saved) : "none");
    ASSERT_EQ(**loaded, document(stored)) << "round " << round << ": save " << stored << " torn";
    if (stored == in_flight) {
      ++in_flight_found;
      last_saved = stored;
    }
    next = stored + 1;
  }
  std::printf("%d kills, %llu saves reported, %d kills found the save in flight stored\n", kills,
              static_cast<unsigned long long>(saves), in_flight_found);
}

}  // namespace
}  // namespace zemta::storage
