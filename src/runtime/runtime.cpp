#include "runtime/runtime.hpp"

namespace zemta::runtime {

namespace {

// The pool whose thread this is; null on threads of no pool.
thread_local const Pool* current_pool = nullptr;

}  // namespace

Pool::Pool(std::string name, std::size_t max_threads)
    : name_(std::move(name)), max_threads_(max_threads == 0 ? 1 : max_threads) {}

Pool::~Pool() {
  std::deque<std::move_only_function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  cv_.notify_all();
  // Dropping unrun jobs outside the lock: their destructors may complete receivers.
  dropped.clear();
  for (auto& thread : threads_) thread.join();
}

void Pool::post(std::move_only_function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;  // the job is dropped unrun
    queue_.push_back(std::move(job));
    if (queue_.size() > idle_ && threads_.size() < max_threads_) {
      threads_.emplace_back([this] { work(); });
    }
  }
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
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) return;
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // release what the job captured before waiting again
    lock.lock();
  }
}

Runtime::Runtime(std::size_t async_threads, std::size_t blocking_threads)
    : blocking_("blocking", blocking_threads), async_("async", async_threads) {}

Runtime& Runtime::shared() {
  static Runtime* runtime = new Runtime();
  return *runtime;
}

}  // namespace zemta::runtime
