#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"

namespace zemta::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Oneshot, CompletesWithAValueOrWhenTheSenderIsDropped) {
  auto [tx, rx] = oneshot<int>();
  EXPECT_FALSE(rx.ready());
  tx.send(5);
  EXPECT_TRUE(rx.ready());
  EXPECT_EQ(rx.wait(), 5);

  auto [dropped_tx, dropped_rx] = oneshot();
  std::thread([tx = std::move(dropped_tx)] { std::this_thread::sleep_for(10ms); }).join();
  EXPECT_TRUE(dropped_rx.ready());
  EXPECT_EQ(dropped_rx.wait(), std::nullopt);
}

TEST(Race, ExaminesTheFirstWaitFirst) {
  auto [cancel_tx, cancel_rx] = oneshot();
  auto [work_tx, work_rx] = oneshot<int>();
  work_tx.send(1);
  cancel_tx.fire();
  EXPECT_EQ(race(cancel_rx, work_rx), Winner::First);
  // The loser's value is still there.
  EXPECT_EQ(work_rx.wait(), 1);

  auto [c2_tx, c2_rx] = oneshot();
  auto [w2_tx, w2_rx] = oneshot<int>();
  std::thread worker([tx = std::move(w2_tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    tx.send(2);
  });
  EXPECT_EQ(race(c2_rx, w2_rx), Winner::Second);
  worker.join();

  // A dropped cancel sender counts as fired.
  auto [c3_tx, c3_rx] = oneshot();
  auto [w3_tx, w3_rx] = oneshot<int>();
  std::thread dropper([tx = std::move(c3_tx)] { std::this_thread::sleep_for(20ms); });
  EXPECT_EQ(race(c3_rx, w3_rx), Winner::First);
  dropper.join();
}

TEST(Runtime, JobsGiveTheirValueAndAbnormalEndsAreReported) {
  Runtime runtime(4, 4);
  EXPECT_EQ(runtime.spawn_blocking([] { return 41 + 1; }).wait(), 42);
  EXPECT_EQ(runtime.spawn([] { return std::string("async"); }).wait(), "async");
  EXPECT_EQ(runtime.spawn_blocking([]() -> int { throw std::runtime_error("boom"); }).wait(),
            std::nullopt);
  EXPECT_TRUE(runtime.spawn_blocking([] {}).wait().has_value());
  // A detached task that throws takes nothing down.
  runtime.spawn_detached([] { throw std::logic_error("detached"); });
  EXPECT_EQ(runtime.spawn([] { return 1; }).wait(), 1);
}

TEST(Runtime, AWaitingTaskDoesNotHoldBackTheNext) {
  Runtime runtime(8, 8);
  // Each of these waits for the one started after it; a fixed single worker would deadlock.
  auto [go_tx, go_rx] = oneshot();
  auto first = runtime.spawn([rx = std::move(go_rx)]() mutable { return rx.wait().has_value(); });
  auto second = runtime.spawn([tx = std::move(go_tx)]() mutable { tx.fire(); });
  EXPECT_EQ(first.wait(), true);
  EXPECT_TRUE(second.wait().has_value());
}

TEST(Runtime, AWaitingTaskGivesItsThreadToTheOthers) {
  // One async thread: waits on signals and races must leave it to the task that ends them,
  // queued behind every waiter.
  Runtime runtime(1, 1);
  constexpr int kWaiters = 100;
  std::mutex mutex;
  std::vector<Sender<>> senders;
  std::vector<Sender<>> never;  // the races' other side, never fired
  std::vector<Receiver<bool>> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    auto [tx, rx] = oneshot();
    senders.push_back(std::move(tx));
    if (i % 2 == 0) {
      waiters.push_back(
          runtime.spawn([rx = std::move(rx)]() mutable { return rx.wait().has_value(); }));
    } else {
      auto [other_tx, other_rx] = oneshot();
      never.push_back(std::move(other_tx));
      waiters.push_back(runtime.spawn([rx = std::move(rx), other = std::move(other_rx)]() mutable {
        return race(other, rx) == Winner::Second;
      }));
    }
  }
  auto fire_all = [&] {
    std::lock_guard lock(mutex);
    for (auto& sender : senders) sender.fire();
    senders.clear();
  };
  std::promise<void> fired;
  runtime.spawn_detached([&] {
    fire_all();
    fired.set_value();
  });
  const bool ran = fired.get_future().wait_for(30s) == std::future_status::ready;
  EXPECT_TRUE(ran) << "the firing task never got the thread";
  if (!ran) fire_all();  // let the waiters end so the runtime can be destroyed
  for (auto& waiter : waiters) EXPECT_EQ(waiter.wait(), true);
}

TEST(Runtime, DroppedJobsCompleteTheirWaiters) {
  auto runtime = std::make_unique<Runtime>(1, 1);
  std::latch started(1);
  std::promise<void> release;
  auto blocker = runtime->spawn_blocking([&, gate = release.get_future()]() mutable {
    started.count_down();
    gate.wait();
  });
  started.wait();
  auto queued = runtime->spawn_blocking([] { return 1; });
  std::thread destroyer([&] { runtime.reset(); });
  // The queued job is dropped unrun while the pool shuts down.
  EXPECT_EQ(queued.wait(), std::nullopt);
  release.set_value();
  destroyer.join();
  EXPECT_TRUE(blocker.wait().has_value());
}

TEST(Runtime, DestructionWaitsForASuspendedTaskToBeWokenAndEnd) {
  auto runtime = std::make_unique<Runtime>(1, 1);
  auto [go_tx, go_rx] = oneshot();
  std::latch started(1);
  std::promise<bool> resumed;
  auto resumed_value = resumed.get_future();
  runtime->spawn_detached([&, rx = std::move(go_rx)]() mutable {
    started.count_down();
    resumed.set_value(rx.wait().has_value());
  });
  started.wait();
  std::promise<void> destroyed;
  auto destroyed_signal = destroyed.get_future();
  std::thread destroyer([&] {
    runtime.reset();
    destroyed.set_value();
  });
  EXPECT_EQ(destroyed_signal.wait_for(200ms), std::future_status::timeout)
      << "the runtime was gone while its task was suspended";
  // The wake-up reaches the pool while it is being destroyed, and the task runs to its end.
  go_tx.fire();
  ASSERT_EQ(resumed_value.wait_for(30s), std::future_status::ready) << "the woken task never ran";
  EXPECT_TRUE(resumed_value.get());
  destroyer.join();

  // A suspended task that waits for blocking work gets it: the blocking pool outlives the tasks.
  runtime = std::make_unique<Runtime>(1, 1);
  std::promise<void> release;
  std::latch blocking(1);
  auto gate = runtime->spawn_blocking([&, wait = release.get_future()]() mutable {
    blocking.count_down();
    wait.wait();
  });
  blocking.wait();
  auto queued = runtime->spawn_blocking([] { return 7; });
  std::promise<std::optional<int>> seen;
  auto seen_value = seen.get_future();
  std::latch waiting(1);
  runtime->spawn_detached([&, rx = std::move(queued)]() mutable {
    waiting.count_down();
    seen.set_value(rx.wait());
  });
  waiting.wait();
  std::thread second([&] { runtime.reset(); });
  release.set_value();
  ASSERT_EQ(seen_value.wait_for(30s), std::future_status::ready) << "the woken task never ran";
  EXPECT_EQ(seen_value.get(), 7);
  second.join();
  EXPECT_TRUE(gate.wait().has_value());
}

}  // namespace
}  // namespace zemta::runtime
