#pragma once

// The native core's task runtime: an async pool for the model commands and speech tasks, a
// blocking pool for storage commands and storage jobs, one-shot signals and a race of two waits.
//
// Tasks are plain functions on pool threads; "awaiting" is a blocking wait on a one-shot
// receiver. Both pools grow on demand (up to a cap), so a task that waits never holds back
// another: a new thread takes the next job while the waiting one sleeps. A network call holds
// its async-pool thread until the service answers, so every async thread may be held at once;
// storage work therefore never needs one, and nothing on the blocking pool waits for the network.
//
//   auto job = runtime::Runtime::shared().spawn_blocking([] { return 42; });
//   std::optional<int> value = job.wait();   // nullopt: the job threw or was dropped
//
//   auto [cancel_tx, cancel_rx] = runtime::oneshot();
//   auto work = runtime.spawn([] { return do_work(); });
//   if (runtime::race(cancel_rx, work) == runtime::Winner::First) { /* cancelled */ }

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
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

namespace detail {

// Wakes one waiter of a race; owned by the waiter, watched weakly by the states it waits on.
struct Waker {
  std::mutex mutex;
  std::condition_variable cv;
  bool woken = false;
  void wake() {
    {
      std::lock_guard lock(mutex);
      woken = true;
    }
    cv.notify_all();
  }
};

template <class T>
struct OneshotState {
  std::mutex mutex;
  std::condition_variable_any cv;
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
    cv.notify_all();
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
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return state_->closed; });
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
  bool watch(const std::shared_ptr<detail::Waker>& waker) {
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
  auto waker = std::make_shared<detail::Waker>();
  for (;;) {
    {
      std::lock_guard lock(waker->mutex);
      waker->woken = false;
    }
    if (!first.watch(waker)) return Winner::First;
    if (!second.watch(waker)) return Winner::Second;
    std::unique_lock lock(waker->mutex);
    waker->cv.wait(lock, [&] { return waker->woken; });
  }
}

// A pool of threads that grows on demand up to `max_threads` and keeps its threads until it is
// destroyed. Destruction drops the jobs still queued (unrun) and joins the threads.
class Pool {
 public:
  Pool(std::string name, std::size_t max_threads);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  void post(std::move_only_function<void()> job);
  std::size_t max_threads() const { return max_threads_; }
  // True on one of this pool's own threads.
  bool owns_current_thread() const;

 private:
  void work();

  std::string name_;
  std::size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> queue_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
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

  // How many tasks the async pool runs at once; further ones wait for a free thread.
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
