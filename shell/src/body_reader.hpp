#pragma once

// A call body as a stream, read straight into the buffers that keep it: the request's own body,
// one the page sent ahead in parts, or the file a staged download left it in.

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "huge_pages.hpp"
#include "shell/app.hpp"
#include "spool.hpp"

namespace shell::impl {

class BodyReader {
 public:
  BodyReader(WebKitURISchemeRequest* request, App& app)
      : app_(&app), stream_(webkit_uri_scheme_request_get_http_body(request)) {
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
      goffset length = soup_message_headers_get_content_length(headers);
      if (length > 0) remaining_ = static_cast<std::uint64_t>(length);
    }
    if (!stream_) remaining_ = 0;
  }
  // A body already put together in memory; read from the start, it is handed on without a copy.
  explicit BodyReader(std::vector<std::uint8_t> bytes)
      : bytes_(std::move(bytes)), size_(bytes_.size()), remaining_(size_) {}
  // The first `size` bytes of `file`, read only as far as they are asked for.
  BodyReader(std::shared_ptr<SpooledFile> file, std::uint64_t size)
      : file_(std::move(file)), size_(static_cast<std::size_t>(size)), remaining_(size) {}
  // May be read and dropped on another thread; the stream holds the engine's copy of the body,
  // whose count of owners is not thread-safe, so it is let go of on the event loop.
  ~BodyReader() {
    if (stream_) app_->run_on_main([stream = stream_] { g_object_unref(stream); });
  }
  BodyReader(const BodyReader&) = delete;
  BodyReader& operator=(const BodyReader&) = delete;

  // The file that holds the whole body, when nothing of it has been read and it is `want` bytes
  // long: it then stands for them, unread, and the body is used up. Null for any other body.
  std::shared_ptr<SpooledFile> take_file(std::uint64_t want) {
    if (!file_ || at_ != 0 || want != size_) return nullptr;
    at_ = size_;
    remaining_ = 0;
    return std::move(file_);
  }

  // Appends the next `want` bytes (false on a short read), or by default all that is left.
  bool append(std::vector<std::uint8_t>& out, std::uint64_t want = kAll) {
    if (!stream_ && !file_ && at_ == 0 && out.empty() && (want == kAll || want == size_)) {
      out = std::move(bytes_);
      at_ = out.size();
      remaining_ = 0;
      return true;
    }
    if (want != kAll) return read_into(out, want) == want;
    if (remaining_) read_into(out, *remaining_);
    // Whatever arrives past the declared length, up to the end, in growing pieces.
    for (;;) {
      std::uint64_t chunk = std::clamp<std::uint64_t>(out.size(), 65536, kMaxStep);
      if (read_into(out, chunk) < chunk) break;
    }
    return true;
  }

  // Reads exactly `size` bytes into `out`: false when fewer arrive or more follow.
  bool read_exact(std::uint8_t* out, std::uint64_t size) {
    gsize got = 0;
    if (!stream_ || !g_input_stream_read_all(stream_, out, size, &got, nullptr, nullptr) ||
        got != size)
      return false;
    std::uint8_t extra = 0;
    gsize more = 0;
    g_input_stream_read_all(stream_, &extra, 1, &more, nullptr, nullptr);
    return more == 0;
  }

  // The body's length still unread, when the request declared it.
  std::optional<std::uint64_t> remaining() const { return remaining_; }

  static constexpr std::uint64_t kAll = ~std::uint64_t{0};

 private:
  // Bounds what one read allocates ahead of the bytes actually arriving.
  static constexpr std::uint64_t kMaxStep = 256u << 20;

  std::size_t read_some(std::uint8_t* out, std::size_t want) {
    if (file_) {
      std::size_t n = read_at(file_->fd(), out, want, at_);
      at_ += n;
      return n;
    }
    if (!stream_) {
      std::size_t n = std::min(want, size_ - at_);
      if (n) std::memcpy(out, bytes_.data() + at_, n);
      at_ += n;
      return n;
    }
    gsize got = 0;
    g_input_stream_read_all(stream_, out, want, &got, nullptr, nullptr);
    return got;
  }

  std::uint64_t read_into(std::vector<std::uint8_t>& out, std::uint64_t want) {
    std::uint64_t total = 0;
    while (total < want) {
      std::size_t chunk = static_cast<std::size_t>(std::min(want - total, kMaxStep));
      if (!stream_) chunk = std::min(chunk, size_ - at_);
      if (chunk == 0) break;
      std::size_t at = out.size();
      grow_to(out, at + chunk);
      std::size_t got = read_some(out.data() + at, chunk);
      out.resize(at + got);
      total += got;
      if (got < chunk) break;
    }
    if (remaining_) *remaining_ -= std::min(*remaining_, total);
    return total;
  }

  App* app_ = nullptr;
  GInputStream* stream_ = nullptr;
  std::vector<std::uint8_t> bytes_;
  std::shared_ptr<SpooledFile> file_;
  std::size_t size_ = 0;  // of `bytes_` or of what is read of `file_`
  std::size_t at_ = 0;
  std::optional<std::uint64_t> remaining_;
};

}  // namespace shell::impl
