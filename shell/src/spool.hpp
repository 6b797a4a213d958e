#pragma once

// Writes the parts of a staged call body to its spooled file on a thread of its own, so the
// event loop only hands them over.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "shell/invocation.hpp"

namespace shell::impl {

// Reads up to `want` bytes of the open file `fd` at `offset` into `out`: how many it had.
std::size_t read_at(int fd, std::uint8_t* out, std::size_t want, std::uint64_t offset);

class SpoolWriter {
 public:
  // Null when `folder` is empty or takes no unnamed file.
  static std::unique_ptr<SpoolWriter> open(const std::filesystem::path& folder);

  explicit SpoolWriter(std::shared_ptr<SpooledFile> file);
  // Stops once the part under way is written; the file is dropped with the last owner.
  ~SpoolWriter();
  SpoolWriter(const SpoolWriter&) = delete;
  SpoolWriter& operator=(const SpoolWriter&) = delete;

  // Queues `length` bytes at `data` for `offset`; they must stay put until `finish` or the end.
  void write(const std::uint8_t* data, std::uint64_t offset, std::uint64_t length);
  // Waits for every part queued: the file holding them all, or null when a write failed.
  std::shared_ptr<SpooledFile> finish();

 private:
  struct Part {
    const std::uint8_t* data;
    std::uint64_t offset;
    std::uint64_t length;
  };
  void run(std::stop_token stop);

  std::shared_ptr<SpooledFile> file_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<Part> queue_;
  bool busy_ = false;
  bool failed_ = false;
  std::jthread thread_;  // last: started once the rest is in place, joined before it goes
};

}  // namespace shell::impl
