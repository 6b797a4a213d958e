#pragma once

// The native core's task runtime: an async pool for the model commands and speech tasks, a
// blocking pool for storage commands and storage jobs, one-shot signals and a race of two waits.
//
// Every async task runs on a stack of its own. A task that waits (a receiver, a race, a network
// transfer: anything built on `Waker`) is suspended and its thread is free for other tasks; the
// wake-up queues it again, maybe for another thread of the pool. So no number of waiting calls
// holds back a call that can run. Blocking-pool jobs and threads of no pool wait the plain way,
// on a condition variable. Two rules follow for async tasks: never wait while holding a lock or
// inside a catch handler (the task may go on on another thread), and keep thread-local state
// out of the way of a wait.
//
//   auto job = runtime::Runtime::shared().spawn_blocking([] { return 42; });
//   std::optional<int> value = job.wait();   // nullopt: the job threw or was dropped
//
//   auto [cancel_tx, cancel_rx] = runtime::oneshot();
//   auto work = runtime.spawn([] { return do_work(); });
//   if (runtime::race(cancel_rx, work) == runtime::Winner::First) { /* cancelled */ }

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace zemta::runtime {

class Pool;

namespace detail {
struct Fiber;
}

// Work that one idle thread of an async pool at a time runs instead of sleeping: the network
// loop, so that a task it wakes goes on on the same thread, with no hand-over to another.
class IdleWork {
 public:
  // Runs until `stop()` holds, looking at it after each step; false at once, without running,
  // when another thread has the work.
  virtual bool run(const std::function<bool()>& stop) = 0;
  // Ends the running step early, from any thread, so that `stop` is looked at.
  virtual void interrupt() = 0;
  // A pool turns to a job while none of its threads runs the work: the work may want a thread
  // of its own meanwhile.
  virtual void unattended() = 0;

 protected:
  ~IdleWork() = default;
};

// Sets the process's idle work; it must live until the process ends.
void set_idle_work(IdleWork* work);

// True inside an async task, whose waits suspend it instead of its thread.
bool in_task();

// A sticky wake-up for one waiter: `wake` from any thread ends the current or the next `wait`.
// A waiting async task is suspended (its thread runs other tasks); any other thread sleeps.
class Waker {
 public:
  Waker() = default;
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  // Returns once woken since the last return, and clears the wake-up.
  void wait();
  void wake();
  // True when a wake-up is pending; it is not cleared.
  bool woken();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool woken_ = false;
  detail::Fiber* parked_ = nullptr;  // the suspended task, if the waiter is one
};

namespace detail {

template <class T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;
  bool closed = false;  // sent, or the sender is gone
  bool taken = false;
  std::vector<std::weak_ptr<Waker>> wakers;

  void close(std::optional<T> v) {
    std::vector<std::weak_ptr<Waker>> to_wake;
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      closed = true;
      value = std::move(v);
      to_wake.swap(wakers);
    }
    for (auto& weak : to_wake) {
      if (auto waker = weak.lock()) waker->wake();
    }
  }
};

}  // namespace detail

template <class T>
class Receiver;

enum class Winner { First, Second };

// The sending side of a one-shot signal. Sending (or firing) completes the receiver once;
// destroying an unsent sender completes it too, without a value.
template <class T = std::monostate>
class Sender {
 public:
  Sender() = default;
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { drop(); }

  void send(T value) {
    if (auto state = std::exchange(state_, nullptr)) state->close(std::move(value));
  }
  // For value-less signals.
  void fire() { send(T{}); }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> oneshot();
  explicit Sender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  void drop() {
    if (auto state = std::exchange(state_, nullptr)) state->close(std::nullopt);
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

// The receiving side of a one-shot signal. Completes when the sender sends or is dropped.
template <class T = std::monostate>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // True once the signal has completed (sent or sender dropped).
  bool ready() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }
  // Waits for completion; the value, or nullopt when the sender was dropped without sending.
  // The value is handed out once.
  std::optional<T> wait() {
    auto waker = std::make_shared<Waker>();
    while (watch(waker)) waker->wait();
    std::unique_lock lock(state_->mutex);
    return take(lock);
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> oneshot();
  template <class A, class B>
  friend Winner race(Receiver<A>&, Receiver<B>&);
  explicit Receiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

  std::optional<T> take(std::unique_lock<std::mutex>&) {
    if (state_->taken) return std::nullopt;
    state_->taken = true;
    return std::move(state_->value);
  }
  // Registers `waker`; false when already complete.
  bool watch(const std::shared_ptr<Waker>& waker) {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return false;
    state_->wakers.push_back(waker);
    return true;
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T = std::monostate>
std::pair<Sender<T>, Receiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

// Waits until one of two receivers completes. At every wake-up `first` is examined before
// `second`, so when both are ready `first` wins. Neither value is taken.
template <class A, class B>
Winner race(Receiver<A>& first, Receiver<B>& second) {
  auto waker = std::make_shared<Waker>();
  for (;;) {
    if (!first.watch(waker)) return Winner::First;
    if (!second.watch(waker)) return Winner::Second;
    waker->wait();
  }
}

// A pool of threads that grows on demand up to `max_threads` and keeps its threads until it is
// destroyed. With `suspendable`, each job runs as a task on a stack of its own that a `Waker`
// wait suspends.
//
// Destruction drops the jobs not yet begun (their receivers complete without a value), refuses
// new ones, and waits for every task that has begun to end, a suspended one too: its wake-up
// still runs it, to its end, before the threads are joined. So whatever wakes a task that is
// suspended then must not itself wait for the destruction to end.
class Pool {
 public:
  Pool(std::string name, std::size_t max_threads, bool suspendable = false);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  void post(std::move_only_function<void()> job);
  std::size_t max_threads() const { return max_threads_; }
  // True on one of this pool's own threads.
  bool owns_current_thread() const;

 private:
  friend class Waker;
  struct Job {
    std::move_only_function<void()> run;
    bool begun;  // goes on with a task that has begun; never dropped
  };
  void enqueue(Job job);
  // Queues the rest of a suspended task that was woken.
  void resume(detail::Fiber* fiber);
  // Runs the task until it ends or suspends.
  void run(detail::Fiber* fiber);
  void work();
  // Under mutex_: nothing queued, no task begun and unended, every thread idle.
  bool drained() const;

  std::string name_;
  std::size_t max_threads_;
  bool suspendable_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable drained_cv_;
  std::deque<Job> queue_;
  // The jobs the threads run now, held here rather than on a thread's stack: a task runs on a
  // stack of its own, and a leak checker then sees that stack as the thread's, not the one under
  // it that holds the job.
  std::list<std::move_only_function<void()>> running_;
  std::size_t idle_ = 0;
  std::size_t tasks_ = 0;               // begun and not ended: running or suspended
  bool stopping_ = false;               // being destroyed: new jobs are dropped
  bool exiting_ = false;                // drained: the threads leave
  bool running_idle_work_ = false;      // one idle thread runs the idle work
  std::atomic<bool> idle_stop_{false};  // asks that thread to leave it for the queue
  std::vector<std::thread> threads_;
};

template <class F>
using TaskResult = std::conditional_t<std::is_void_v<std::invoke_result_t<F>>, std::monostate,
                                      std::invoke_result_t<F>>;

class Runtime {
 public:
  explicit Runtime(std::size_t async_threads = 64, std::size_t blocking_threads = 64);

  // The process-wide runtime. It is never destroyed: tasks still running at exit keep running
  // until the process ends.
  static Runtime& shared();

  // How many async tasks run at once; further ones wait for a free thread. Suspended tasks
  // count for nothing here.
  std::size_t async_threads() const { return async_.max_threads(); }
  std::size_t blocking_threads() const { return blocking_.max_threads(); }

  // A detached task on the async pool; nothing awaits it. An exception ends it silently.
  template <class F>
  void spawn_detached(F task) {
    async_.post(detached(std::move(task)));
  }

  // A task on the async pool whose result can be awaited (joined). A task that throws or is
  // dropped unrun completes its receiver without a value.
  template <class F>
  Receiver<TaskResult<F>> spawn(F task) {
    return submit(async_, std::move(task));
  }

  // A job on the blocking pool for file, database and other blocking work; as `spawn`.
  template <class F>
  Receiver<TaskResult<F>> spawn_blocking(F job) {
    return submit(blocking_, std::move(job));
  }

  // A detached job on the blocking pool, for a task that blocks on storage from start to end
  // (a storage command): it takes no async thread, which network waits may all be holding.
  template <class F>
  void spawn_blocking_detached(F job) {
    blocking_.post(detached(std::move(job)));
  }

  // True on a blocking-pool thread. Work meant for the blocking pool runs in place there: a
  // blocking thread that waited for another could wait for ever once all of them did so.
  bool on_blocking_pool() const { return blocking_.owns_current_thread(); }

 private:
  template <class F>
  static auto detached(F task) {
    return [task = std::move(task)]() mutable {
      try {
        task();
      } catch (...) {
      }
    };
  }

  template <class F>
  static Receiver<TaskResult<F>> submit(Pool& pool, F task) {
    auto [tx, rx] = oneshot<TaskResult<F>>();
    pool.post([tx = std::move(tx), task = std::move(task)]() mutable {
      try {
        if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
          task();
          tx.fire();
        } else {
          tx.send(task());
        }
      } catch (...) {
        // The sender dies with the job: the waiter sees an abnormal end.
      }
    });
    return std::move(rx);
  }

  // Declared in this order so that the blocking pool outlives the async tasks that wait on it.
  Pool blocking_;
  Pool async_;
};

}  // namespace zemta::runtime
