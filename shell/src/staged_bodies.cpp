#include "staged_bodies.hpp"

#include <fcntl.h>
#include <sys/stat.h>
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

StagedDownload::~StagedDownload() {
  for (auto& wait : check_waits) wait(Reply::error(kPartRefused));
  // A download or its timer is only ever under way on the event loop, where a body still
  // waiting for them goes.
  if (file_timer) g_source_remove(file_timer);
  if (download) {
    webkit_download_cancel(download);
    g_object_unref(download);
  }
  // The folder goes before its hold, so that no other copy's start finds it unheld meanwhile.
  std::error_code ec;
  if (!folder.empty()) std::filesystem::remove_all(folder, ec);
  if (folder_fd >= 0) ::close(folder_fd);
  if (file_fd >= 0) ::close(file_fd);
}

std::optional<TakenBody> ApartParts::take(std::uint64_t size) {
  std::vector<std::uint8_t> bytes;
  reserve_for(bytes, static_cast<std::size_t>(size));
  for (auto& [offset, part] : apart) bytes.insert(bytes.end(), part.begin(), part.end());
  apart.clear();
  return TakenBody{std::make_unique<BodyReader>(std::move(bytes)), nullptr};
}

std::optional<TakenBody> InPlaceParts::take(std::uint64_t) {
  auto spooled = spool ? spool->finish() : nullptr;
  return TakenBody{std::make_unique<BodyReader>(std::move(bytes)), std::move(spooled)};
}

std::optional<TakenBody> StagedDownload::take(std::uint64_t size) {
  // The file as its download left it; should its name be gone since, the descriptor still has
  // the bytes. The folder and its hold go with it.
  int fd = std::exchange(file_fd, -1);
  if (fd < 0 && folder_fd >= 0)
    fd = ::openat(folder_fd, file.filename().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  struct stat info = {};
  if (fd >= 0 && (::fstat(fd, &info) != 0 || static_cast<std::uint64_t>(info.st_size) != size)) {
    ::close(fd);
    fd = -1;
  }
  if (fd < 0) return std::nullopt;
  file.clear();
  auto held =
      std::make_shared<SpooledFile>(fd, std::exchange(folder, {}), std::exchange(folder_fd, -1));
  return TakenBody{std::make_unique<BodyReader>(std::move(held), size), nullptr};
}

std::optional<TakenBody> StagedBody::take() {
  return std::visit([this](auto& from) { return from.take(*total); }, source);
}

Reply receive_part(WindowImpl& window, const PartRequest& part, BodyReader& body) {
  if (!part.token) return Reply::error(kPartRefused);
  const std::uint64_t key = *part.token;
  const auto total = part.total;
  switch (part.kind) {
    case PartRequest::Kind::Malformed:
      return refuse(window, key);
    case PartRequest::Kind::Check:
      // Waited for apart (see await_check): it takes no answer at once.
      return Reply::error(kPartRefused);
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
  if (staged.dropped || staged.as_download() || staged.parts.size() >= kMaxParts ||
      (total && staged.total && *total != *staged.total))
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
    auto& in_place = staged.source.emplace<InPlaceParts>();
    reserve_for(in_place.bytes, static_cast<std::size_t>(*total));
    in_place.spool = SpoolWriter::open(window.app->spool_folder);
  }
  if (auto* in_place = std::get_if<InPlaceParts>(&staged.source)) {
    auto& bytes = in_place->bytes;
    if (bytes.size() < end) grow_to(bytes, static_cast<std::size_t>(end));
    if (!body.read_exact(bytes.data() + offset, length)) return refuse(window, key);
    if (in_place->spool) in_place->spool->write(bytes.data() + offset, offset, length);
  } else {
    std::vector<std::uint8_t> piece;
    grow_to(piece, static_cast<std::size_t>(length));
    if (!body.read_exact(piece.data(), length)) return refuse(window, key);
    std::get<ApartParts>(staged.source).apart.emplace(offset, std::move(piece));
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
