/*
 * Checks a lock that turns unusable once a critical section fails. lock() returns either a guard,
 * through which the data is reached, or a poisoned error; a double dereference unwraps the result
 * first and the guard second. An exception leaving the section or an explicit poison() makes later
 * calls fail, while exceptions handled inside, unwinding that began earlier and moved guards leave
 * the lock usable.
 */
#include "sync/poisonable.hpp"

#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zemta {
namespace {

void expect_poisoned(Poisonable<std::vector<int>>& state) {
  auto guard = state.lock();
  ASSERT_FALSE(guard.has_value());
  EXPECT_EQ(guard.error().kind(), AppError::Kind::Poisoned);
  EXPECT_EQ(guard.error().display(), "内部状态不可用，请重启应用");
}

TEST(Poisonable, SerialisesWritersAcrossThreads) {
  Poisonable<long> counter(0L);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto guard = counter.lock();
        ASSERT_TRUE(guard.has_value());
        // The read and the write are split by a yield to invite lost updates. The total of 8 ×
        // 2000 = 16000 comes out only if the guard covers both.
        long seen = **guard;
        std::this_thread::yield();
        **guard = seen + 1;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(**counter.lock(), 16000);
}

TEST(Poisonable, ExceptionEscapingTheSectionPoisonsEveryLaterUser) {
  Poisonable<std::vector<int>> state;
  // The section dies half-way on another thread; the failure reaches the future, not the process.
  auto task = std::async(std::launch::async, [&] {
    auto guard = state.lock();
    (*guard)->push_back(1);
    throw std::runtime_error("half-way");
  });
  // get() waits for the task and rethrows its exception, so the guard has been released by the
  // time the flag is read.
  EXPECT_THROW(task.get(), std::runtime_error);
  EXPECT_TRUE(state.is_poisoned());
  expect_poisoned(state);
  expect_poisoned(state);  // stays poisoned
}

TEST(Poisonable, ExplicitPoisonOutlivesTheGuard) {
  Poisonable<std::vector<int>> state;
  {
    auto guard = state.lock();
    ASSERT_TRUE(guard.has_value());
    guard->poison();
    (*guard)->push_back(2);  // the holder keeps its access until it lets go
  }
  expect_poisoned(state);
}

TEST(Poisonable, HandledFailuresAndUnwindingElsewhereLeaveItUsable) {
  Poisonable<std::vector<int>> state;
  {
    auto guard = state.lock();
    try {
      throw std::runtime_error("caught inside the section");
    } catch (const std::runtime_error&) {
    }
    (*guard)->push_back(1);
  }
  // A guard taken and released whole while some other exception unwinds (in a destructor).
  struct UsesStateWhileUnwinding {
    Poisonable<std::vector<int>>& state;
    ~UsesStateWhileUnwinding() {
      auto guard = state.lock();
      if (guard) (*guard)->push_back(2);
    }
  };
  try {
    // The destructor runs during unwinding, so its guard is both taken and released with an
    // exception in flight. Poisoning on any active exception at release would be wrong here.
    UsesStateWhileUnwinding user{state};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  // Moving a guard does not count as leaving the section.
  auto moved = [&] {
    auto guard = state.lock();
    return std::move(*guard);
  }();
  // The 2 shows that the destructor really obtained the lock.
  EXPECT_EQ(*moved, (std::vector<int>{1, 2}));
  EXPECT_FALSE(state.is_poisoned());
}

TEST(Poisonable, LockWithoutDataPoisonsToo) {
  Poisonable<> lock;
  // The temporary guard is released at the end of this statement, so the same thread can lock
  // again below.
  EXPECT_TRUE(lock.lock().has_value());
  try {
    auto guard = lock.lock();
    throw std::logic_error("boom");
  } catch (const std::logic_error&) {
  }
  auto again = lock.lock();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), AppError::poisoned());
}

}  // namespace
}  // namespace zemta
