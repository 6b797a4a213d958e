#include "staged_bodies.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <iterator>
#include <system_error>
#include <utility>

#include "app_impl.hpp"
#include "body_reader.hpp"
#include "huge_pages.hpp"

namespace shell::impl {
namespace {

// A refused part drops its body; a call that names it is refused too.
Reply refuse(WindowImpl& window, std::uint64_t token) {
  drop_staged(window, token);
  return Reply::error(kPartRefused);
}

}  // namespace

std::uint64_t held_by(const WindowImpl& window) {
  std::uint64_t held = 0;
  for (const auto& [token, body] : window.staged)
    if (body) held += body->held();
  return held;
}

void drop_staged(WindowImpl& window, std::uint64_t token) {
  auto dropped = std::make_shared<StagedBody>();
  dropped->dropped = true;
  window.staged[token] = std::move(dropped);
}

StagedBody::~StagedBody() {
  // A download or its timer is only ever under way on the event loop, where a body still
  // waiting for them goes.
  if (file_timer) g_source_remove(file_timer);
  if (download) {
    webkit_download_cancel(download);
    g_object_unref(download);
  }
  std::error_code ec;
  if (!file.empty()) std::filesystem::remove(file, ec);
  if (lock_fd >= 0) ::close(lock_fd);
}

bool read_file(int fd, std::uint64_t size, std::vector<std::uint8_t>& bytes) {
  reserve_for(bytes, static_cast<std::size_t>(size));
  bytes.resize(static_cast<std::size_t>(size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done == bytes.size()) return true;
  bytes.clear();
  return false;
}

std::optional<StagedBody::Taken> StagedBody::take() {
  if (file.empty() && !in_place) {
    reserve_for(bytes, static_cast<std::size_t>(received));
    for (auto& [offset, part] : apart) bytes.insert(bytes.end(), part.begin(), part.end());
    apart.clear();
    return Taken{std::move(bytes), nullptr};
  }
  if (file.empty()) {
    // A spool that failed is given up; the bytes in memory still serve the call.
    auto spooled = spool ? spool->finish() : nullptr;
    return Taken{std::move(bytes), std::move(spooled)};
  }
  // The descriptor that holds the file goes with it, the lock too.
  int fd = std::exchange(lock_fd, -1);
  if (fd < 0 || !still_named(fd, file)) {
    if (fd >= 0) ::close(fd);
    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  }
  // A file taken from its folder all the same still has its bytes here once they were read:
  // they are written anew.
  if (fd < 0 && bytes.size() == total) return Taken{std::move(bytes), nullptr};
  if (fd < 0) return std::nullopt;
  if (bytes.size() != total && !read_file(fd, *total, bytes)) {
    ::close(fd);
    return std::nullopt;
  }
  return Taken{std::move(bytes), std::make_shared<SpooledFile>(fd, std::exchange(file, {}))};
}

Reply receive_part(WindowImpl& window, const PartRequest& part, BodyReader& body) {
  if (!part.token) return Reply::error(kPartRefused);
  const std::uint64_t key = *part.token;
  const auto total = part.total;
  switch (part.kind) {
    case PartRequest::Kind::Malformed:
      return refuse(window, key);
    case PartRequest::Kind::Abandon:
      // What may still come under the token (a part, a staged file's download) is refused.
      drop_staged(window, key);
      return Reply::json("null");
    case PartRequest::Kind::File:
      return expect_file(window, key, *total);
    case PartRequest::Kind::Bytes:
      break;
  }
  if ((total && *total > kMaxStagedBytes) || part.offset + part.length > kMaxStagedBytes)
    return refuse(window, key);
  // The request states its body's length before a byte of it is read: a part whose body is not
  // the length it names is refused before any memory is set aside for it.
  if (auto declared = body.remaining(); declared && *declared != part.length)
    return refuse(window, key);
  const std::uint64_t offset = part.offset, length = part.length, end = offset + length;
  auto& slot = window.staged[key];
  const bool first = !slot;
  if (first) slot = std::make_shared<StagedBody>();
  StagedBody& staged = *slot;
  // What the page holds staged besides this body.
  const std::uint64_t others = held_by(window) - staged.held();
  if (staged.dropped || staged.on_its_way() || !staged.file.empty() ||
      staged.parts.size() >= kMaxParts || (total && staged.total && *total != *staged.total))
    return refuse(window, key);
  if (total && !staged.total) {
    if (staged.extent > *total) return refuse(window, key);
    staged.total = total;
  }
  if (staged.total && end > *staged.total) return refuse(window, key);
  const std::uint64_t grown = staged.total ? *staged.total : std::max(staged.extent, end);
  if (others > kMaxStagedBytes - grown) return refuse(window, key);
  // Neither the part before nor the one after may reach into this one.
  auto next = staged.parts.lower_bound(offset);
  if (next != staged.parts.end() && next->first < end) return refuse(window, key);
  if (next != staged.parts.begin() && std::prev(next)->first + std::prev(next)->second > offset)
    return refuse(window, key);
  // A size known from the start: the memory is reserved once, and the bytes go to disk too.
  if (first && total) {
    staged.in_place = true;
    reserve_for(staged.bytes, static_cast<std::size_t>(*total));
    staged.spool = SpoolWriter::open(window.app->spool_folder);
  }
  if (staged.in_place) {
    if (staged.bytes.size() < end) grow_to(staged.bytes, static_cast<std::size_t>(end));
    if (!body.read_exact(staged.bytes.data() + offset, length)) return refuse(window, key);
    if (staged.spool) staged.spool->write(staged.bytes.data() + offset, offset, length);
  } else {
    std::vector<std::uint8_t> piece;
    grow_to(piece, static_cast<std::size_t>(length));
    if (!body.read_exact(piece.data(), length)) return refuse(window, key);
    staged.apart.emplace(offset, std::move(piece));
  }
  staged.parts.emplace(offset, length);
  staged.received += length;
  staged.extent = std::max(staged.extent, end);
  return Reply::json("null");
}

std::shared_ptr<StagedBody> take_staged(WindowImpl& window, std::uint64_t token) {
  auto it = window.staged.find(token);
  // A body a call already waits for is that call's.
  if (it == window.staged.end() || !it->second || it->second->claimed) return nullptr;
  if (it->second->dropped) {
    window.staged.erase(it);
    return nullptr;
  }
  // A file still on its way stays where its download finds it, claimed by this call.
  if (it->second->on_its_way()) {
    it->second->claimed = true;
    return it->second;
  }
  auto staged = std::move(it->second);
  window.staged.erase(it);
  return staged;
}

}  // namespace shell::impl
