/*
 * Carries a call from its undecoded body to its single answer. A decoder stored in the call fills
 * its arguments when asked; JSON values that name a blob by index then lead to its bytes, in
 * memory or in a spooled file. The answer goes out through a responder, whose mutex lets threads
 * race to answer with one winner.
 */
#include "shell/invocation.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <system_error>
#include <utility>

#include "spool.hpp"

namespace shell {

struct Responder::State {
  std::mutex mutex;
  std::function<void(Reply)> deliver;
  bool answered = false;
};

Responder::Responder(std::function<void(Reply)> deliver) : state_(std::make_unique<State>()) {
  state_->deliver = std::move(deliver);
}

// A handler that drops the call unanswered still yields an error reply.
Responder::~Responder() {
  if (!answered()) answer(Reply::error("command ended without an answer"));
}

bool Responder::answer(Reply reply) {
  std::function<void(Reply)> deliver;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->answered) return false;
    state_->answered = true;
    // Moved out under the lock but run after it, so a callback that reenters the responder cannot
    // deadlock.
    deliver = std::move(state_->deliver);
  }
  if (deliver) deliver(std::move(reply));
  return true;
}

bool Responder::answered() const {
  std::lock_guard lock(state_->mutex);
  return state_->answered;
}

SpooledFile::~SpooledFile() {
  std::error_code ec;
  if (!name_.empty()) std::filesystem::remove_all(name_, ec);
  if (holder_ >= 0) ::close(holder_);
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> Invocation::decode_body() {
  if (!body_decoder) return std::nullopt;
  // Cleared before it runs, so a second call returns nullopt without reading the body again.
  auto decoder = std::exchange(body_decoder, nullptr);
  return decoder(*this);
}

// With a count of 2, indexes 0 and 1 pass; 2, -1 or an extra key give nullopt.
static std::optional<std::size_t> blob_index(const nlohmann::json& value, std::size_t count) {
  if (!value.is_object() || value.size() != 1) return std::nullopt;
  auto it = value.find(kBlobKey);
  if (it == value.end() || !it->is_number_unsigned()) return std::nullopt;
  auto index = it->get<std::size_t>();
  if (index >= count) return std::nullopt;
  return index;
}

std::optional<std::vector<std::uint8_t>> Invocation::take_blob(const nlohmann::json& value) {
  auto index = blob_index(value, blobs.size());
  if (!index) return std::nullopt;
  auto& blob = blobs[*index];
  if (blob.empty() && *index < spooled.size() && spooled[*index]) {
    // Its bytes were left in the file alone, which holds nothing else.
    const int fd = spooled[*index]->fd();
    struct stat info = {};
    if (::fstat(fd, &info) == 0) blob.resize(static_cast<std::size_t>(info.st_size));
    // Trims the buffer to what was read.
    blob.resize(impl::read_at(fd, blob.data(), blob.size(), 0));
  }
  // Leaves the stored blob empty: taking it again rereads a spooled file, or else gives no bytes.
  return std::move(blob);
}

std::shared_ptr<const SpooledFile> Invocation::spooled_file(const nlohmann::json& value) const {
  auto index = blob_index(value, spooled.size());
  return index ? spooled[*index] : nullptr;
}

}  // namespace shell
