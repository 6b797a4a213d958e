#pragma once

// A value behind a mutex that poisons like a lock whose holder died: C++ mutexes don't, so the
// state is marked by hand. A guarded section that ends by an exception escaping it (the guard is
// destroyed during stack unwinding) or that calls `poison()` leaves the value possibly half
// changed; from then on every `lock()` fails with `AppError::poisoned()` instead of handing it out.
//
//   zemta::Poisonable<std::map<std::string, int>> jobs;
//   auto guard = jobs.lock();
//   if (!guard) return zemta::fail(guard.error());   // "内部状态不可用，请重启应用"
//   (*guard)->emplace("a", 1);                        // or: auto& map = **guard;
//
// A lock that guards no data is `Poisonable<>`. Hold a guard only for a short check, copy or
// write, never across I/O or a wait on another thread.

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>
#include <variant>

#include "error/app_error.hpp"

namespace zemta {

template <class T = std::monostate>
class Poisonable {
 public:
  // Holds the mutex; gives access to the value while it lives. Movable, not copyable.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    ~Guard() {
      // More exceptions in flight than when the guard was taken: the section is unwinding.
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) owner_->poison_now();
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

    // Marks the state unusable for every later user, e.g. after a half-done change that
    // cannot be undone. The guard still holds the lock until it is destroyed.
    void poison() const { owner_->poison_now(); }

   private:
    friend class Poisonable;
    explicit Guard(Poisonable& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}

    Poisonable* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  template <class... Args>
  explicit Poisonable(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Poisonable(const Poisonable&) = delete;
  Poisonable& operator=(const Poisonable&) = delete;

  // Waits for the mutex; fails with `Poisoned` once the state has been poisoned.
  Result<Guard> lock() {
    Guard guard(*this);
    if (poisoned_.load(std::memory_order_acquire)) return fail(AppError::poisoned());
    return Result<Guard>(std::move(guard));
  }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  void poison_now() { poisoned_.store(true, std::memory_order_release); }

  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace zemta
