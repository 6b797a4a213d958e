/*
 * Writes queued parts to an unnamed file on a worker thread, and reads such files back by offset.
 * Callers queue parts, the worker takes them in order, and `finish` waits until none is queued or
 * under way. The queue and both flags are shared under one mutex, and the first failed write is
 * final.
 */
#include "spool.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace shell::impl {
namespace {

// Writes a part at its place and sets the disk to work on it now, not when the call comes.
bool write_part(int fd, const std::uint8_t* data, std::uint64_t offset, std::uint64_t length) {
  // `pwrite` may write less than asked, so the loop goes on from `done`. An interrupted call is
  // retried, while a zero result counts as failure rather than looping forever.
  for (std::uint64_t done = 0; done < length;) {
    ssize_t written = ::pwrite(fd, data + done, length - done, static_cast<off_t>(offset + done));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    done += static_cast<std::uint64_t>(written);
  }
  ::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length),
                    SYNC_FILE_RANGE_WRITE);
  return true;
}

}  // namespace

// A short count means end of file or a read error, which the caller cannot tell apart. `pread`
// leaves the descriptor's own position alone.
std::size_t read_at(int fd, std::uint8_t* out, std::size_t want, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < want) {
    ssize_t n = ::pread(fd, out + done, want - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::unique_ptr<SpoolWriter> SpoolWriter::open(const std::filesystem::path& folder) {
  if (folder.empty()) return nullptr;
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  return std::make_unique<SpoolWriter>(std::make_shared<SpooledFile>(fd));
}

SpoolWriter::SpoolWriter(std::shared_ptr<SpooledFile> file)
    : file_(std::move(file)), thread_([this](std::stop_token stop) { run(stop); }) {}

SpoolWriter::~SpoolWriter() {
  thread_.request_stop();
  thread_.join();
}

void SpoolWriter::write(const std::uint8_t* data, std::uint64_t offset, std::uint64_t length) {
  {
    std::lock_guard lock(mutex_);
    if (failed_) return;
    queue_.push_back({data, offset, length});
  }
  // The worker and `finish` wait on the same condition, so waking just one could pick the wrong
  // waiter.
  changed_.notify_all();
}

std::shared_ptr<SpooledFile> SpoolWriter::finish() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return failed_ || (queue_.empty() && !busy_); });
  return failed_ ? nullptr : file_;
}

void SpoolWriter::run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!changed_.wait(lock, stop, [this] { return !queue_.empty(); })) return;
    Part part = queue_.front();
    queue_.pop_front();
    // The part has left the queue but is not on disk yet; without this flag `finish` would see an
    // empty queue and return too early.
    busy_ = true;
    // Unlocked during the disk write, so that `write` can go on queueing meanwhile.
    lock.unlock();
    bool written = write_part(file_->fd(), part.data, part.offset, part.length);
    lock.lock();
    busy_ = false;
    if (!written) {
      failed_ = true;
      queue_.clear();
    }
    changed_.notify_all();
  }
}

}  // namespace shell::impl
