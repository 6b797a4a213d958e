#pragma once

// A gate a server thread waits on until the test opens it.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zemta::testing {

struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
  // False when the limit passed with the gate still shut.
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [&] { return open; });
  }
};

}  // namespace zemta::testing
