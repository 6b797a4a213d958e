#include "runtime/runtime.hpp"

#include <sys/mman.h>
#include <ucontext.h>

#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define ZEMTA_ASAN 1
#endif

namespace zemta::runtime {

namespace detail {

// A task's own stack and saved context. While it runs, `scheduler` is the context of the pool
// thread that resumed it; a suspension switches back there.
struct Fiber {
  ucontext_t context{};
  ucontext_t* scheduler = nullptr;
  Pool* pool = nullptr;
  void* stack = nullptr;
  std::size_t stack_size = 0;
  std::move_only_function<void()> job;
  // Released by the pool thread once the task is off its stack, so a waker that takes this
  // lock finds the task wholly suspended.
  std::mutex* unlock_after_switch = nullptr;
  bool finished = false;
#ifdef ZEMTA_ASAN
  void* fake_stack = nullptr;
  const void* scheduler_bottom = nullptr;
  std::size_t scheduler_size = 0;
#endif
};

}  // namespace detail

namespace {

using detail::Fiber;

// Room for libsecret, the shell's channel code and the JSON walks that recurse per level (over
// values of our own, or simdjson's reading of at most 1,024 levels), with a margin; only the
// pages a task touches take memory. Outside JSON nested deeper is never copied, dumped or
// compared on a task. The sanitizer builds get the same budget: their frames are larger, so a
// task that fits there fits in a release build too.
constexpr std::size_t kStackSize = 2u << 20;
constexpr std::size_t kGuardSize = 64u << 10;

// The pool whose thread this is; null on threads of no pool.
thread_local const Pool* current_pool = nullptr;
thread_local Fiber* running_fiber = nullptr;
thread_local ucontext_t scheduler_context;

std::atomic<IdleWork*> idle_work{nullptr};

// Read through a call that is never inlined: a task may go on on another thread after a
// switch, and a thread-local address computed before it would be the old thread's.
[[gnu::noinline]] Fiber* current_fiber() {
  return running_fiber;
}

void free_stack(Fiber* fiber) {
#ifdef ZEMTA_ASAN
  // Frames that never returned leave poisoned shadow behind; a later mapping here must not
  // inherit it.
  ASAN_UNPOISON_MEMORY_REGION(fiber->stack, fiber->stack_size);
#endif
  ::munmap(static_cast<char*>(fiber->stack) - kGuardSize, fiber->stack_size + kGuardSize);
}

[[noreturn]] void fiber_entry() {
  Fiber* fiber = current_fiber();
#ifdef ZEMTA_ASAN
  __sanitizer_finish_switch_fiber(nullptr, &fiber->scheduler_bottom, &fiber->scheduler_size);
#endif
  try {
    fiber->job();
  } catch (...) {
  }
  // Captures are released here, on the task's own stack, where they may still wake others.
  fiber->job = nullptr;
  fiber->finished = true;
#ifdef ZEMTA_ASAN
  __sanitizer_start_switch_fiber(nullptr, fiber->scheduler_bottom, fiber->scheduler_size);
#endif
  ::setcontext(fiber->scheduler);
  std::abort();
}

// Runs the task on this thread until it finishes (true: it is freed) or suspends.
bool run_fiber(Fiber* fiber) {
  fiber->scheduler = &scheduler_context;
  running_fiber = fiber;
#ifdef ZEMTA_ASAN
  void* fake_stack = nullptr;
  __sanitizer_start_switch_fiber(&fake_stack, fiber->stack, fiber->stack_size);
#endif
  ::swapcontext(&scheduler_context, &fiber->context);
#ifdef ZEMTA_ASAN
  __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
  running_fiber = nullptr;
  if (fiber->finished) {
    free_stack(fiber);
    delete fiber;
    return true;
  }
  if (std::mutex* mutex = std::exchange(fiber->unlock_after_switch, nullptr)) mutex->unlock();
  return false;
}

// Gives the thread back to its pool until the task is queued again. `held` is locked on entry
// and unlocked once the switch is done; it is not held on return.
void suspend(Fiber* fiber, std::mutex& held) {
  fiber->unlock_after_switch = &held;
#ifdef ZEMTA_ASAN
  __sanitizer_start_switch_fiber(&fiber->fake_stack, fiber->scheduler_bottom,
                                 fiber->scheduler_size);
#endif
  ::swapcontext(&fiber->context, fiber->scheduler);
#ifdef ZEMTA_ASAN
  __sanitizer_finish_switch_fiber(fiber->fake_stack, &fiber->scheduler_bottom,
                                  &fiber->scheduler_size);
#endif
}

// A new task on a fresh stack; null when no stack can be mapped (the job then runs in place).
Fiber* make_fiber(Pool* pool, std::move_only_function<void()>& job) {
  void* region = ::mmap(nullptr, kStackSize + kGuardSize, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (region == MAP_FAILED) return nullptr;
  // Stacks grow down: the guard below catches an overflow; no huge pages for a small stack.
  ::mprotect(region, kGuardSize, PROT_NONE);
  ::madvise(region, kStackSize + kGuardSize, MADV_NOHUGEPAGE);
  auto* fiber = new Fiber;
  fiber->pool = pool;
  fiber->stack = static_cast<char*>(region) + kGuardSize;
  fiber->stack_size = kStackSize;
  fiber->job = std::move(job);
  ::getcontext(&fiber->context);
  fiber->context.uc_stack.ss_sp = fiber->stack;
  fiber->context.uc_stack.ss_size = fiber->stack_size;
  fiber->context.uc_link = nullptr;
  ::makecontext(&fiber->context, &fiber_entry, 0);
  return fiber;
}

}  // namespace

void set_idle_work(IdleWork* work) {
  idle_work.store(work, std::memory_order_release);
}

bool in_task() {
  return current_fiber() != nullptr;
}

bool Waker::woken() {
  std::lock_guard lock(mutex_);
  return woken_;
}

void Waker::wait() {
  std::unique_lock lock(mutex_);
  while (!woken_) {
    if (Fiber* fiber = current_fiber()) {
      parked_ = fiber;
      lock.release();
      suspend(fiber, mutex_);
      lock = std::unique_lock(mutex_);
    } else {
      cv_.wait(lock);
    }
  }
  woken_ = false;
}

void Waker::wake() {
  Fiber* fiber = nullptr;
  {
    std::lock_guard lock(mutex_);
    woken_ = true;
    fiber = std::exchange(parked_, nullptr);
    if (!fiber) cv_.notify_all();
  }
  // Past the lock the waiter may run and destroy this waker: touch nothing of it. The pool
  // outlives the task, whose end its destruction waits for.
  if (fiber) fiber->pool->resume(fiber);
}

Pool::Pool(std::string name, std::size_t max_threads, bool suspendable)
    : name_(std::move(name)),
      max_threads_(max_threads == 0 ? 1 : max_threads),
      suspendable_(suspendable) {}

// A suspended task's Fiber points at its pool, and the wake-up that resumes it may come at any
// time: so the pool is not freed under a task that has begun. Its destruction drops what has not
// begun, then goes on serving the wake-ups of the tasks that have, until the last one ends.
Pool::~Pool() {
  std::deque<Job> dropped;
  std::unique_lock lock(mutex_);
  stopping_ = true;
  for (auto it = queue_.begin(); it != queue_.end();) {
    if (it->begun) {
      ++it;
    } else {
      dropped.push_back(std::move(*it));
      it = queue_.erase(it);
    }
  }
  lock.unlock();
  // Outside the lock: their destructors complete receivers, which may wake tasks of this pool.
  dropped.clear();
  lock.lock();
  drained_cv_.wait(lock, [this] { return drained(); });
  exiting_ = true;
  idle_stop_.store(true, std::memory_order_release);
  lock.unlock();
  cv_.notify_all();
  if (IdleWork* work = idle_work.load(std::memory_order_acquire)) work->interrupt();
  for (auto& thread : threads_) thread.join();
}

bool Pool::drained() const {
  return queue_.empty() && tasks_ == 0 && idle_ == threads_.size();
}

void Pool::post(std::move_only_function<void()> job) {
  if (!suspendable_) return enqueue({std::move(job), false});
  enqueue({[this, job = std::move(job)]() mutable {
             Fiber* fiber = make_fiber(this, job);
             if (!fiber) return job();
             {
               std::lock_guard lock(mutex_);
               ++tasks_;
             }
             run(fiber);
           },
           false});
}

void Pool::resume(Fiber* fiber) {
  enqueue({[this, fiber] { run(fiber); }, true});
}

void Pool::run(Fiber* fiber) {
  if (!run_fiber(fiber)) return;
  std::lock_guard lock(mutex_);
  --tasks_;
}

void Pool::enqueue(Job job) {
  bool interrupt = false;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && !job.begun) return;  // the job is dropped unrun
    queue_.push_back(std::move(job));
    if (queue_.size() > idle_ && threads_.size() < max_threads_) {
      threads_.emplace_back([this] { work(); });
    }
    // The thread running the idle work takes the first job: a task woken by that work then
    // goes on where it was woken.
    if (running_idle_work_ && !idle_stop_.load(std::memory_order_relaxed)) {
      idle_stop_.store(true, std::memory_order_release);
      interrupt = true;
    }
  }
  if (interrupt)
    idle_work.load(std::memory_order_acquire)->interrupt();
  else
    cv_.notify_one();
}

bool Pool::owns_current_thread() const {
  return current_pool == this;
}

void Pool::work() {
  current_pool = this;
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    if (stopping_ && drained()) drained_cv_.notify_all();
    while (!exiting_ && queue_.empty()) {
      IdleWork* work =
          suspendable_ && !running_idle_work_ ? idle_work.load(std::memory_order_acquire) : nullptr;
      if (!work) {
        cv_.wait(lock);
        continue;
      }
      running_idle_work_ = true;
      idle_stop_.store(false, std::memory_order_relaxed);
      lock.unlock();
      const bool ran = work->run([this] { return idle_stop_.load(std::memory_order_acquire); });
      lock.lock();
      running_idle_work_ = false;
      // Another thread has the work: sleep as usual, unless a job came meanwhile.
      if (!ran && !exiting_ && queue_.empty()) cv_.wait(lock);
    }
    --idle_;
    if (exiting_) return;
    auto job = running_.insert(running_.end(), std::move(queue_.front().run));
    queue_.pop_front();
    const bool unattended = suspendable_ && !running_idle_work_;
    lock.unlock();
    if (unattended) {
      if (IdleWork* work = idle_work.load(std::memory_order_acquire)) work->unattended();
    }
    (*job)();
    lock.lock();
    auto ran = std::move(*job);
    running_.erase(job);
    lock.unlock();
    ran = nullptr;  // release what the job captured, outside the lock, before waiting again
    lock.lock();
  }
}

Runtime::Runtime(std::size_t async_threads, std::size_t blocking_threads)
    : blocking_("blocking", blocking_threads), async_("async", async_threads, true) {}

Runtime& Runtime::shared() {
  static Runtime* runtime = new Runtime();
  return *runtime;
}

}  // namespace zemta::runtime
