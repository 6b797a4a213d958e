#pragma once

// The call body: read from the request's stream straight into the buffers that keep it, and
// decoded from one of its four formats (see page_scripts.cpp) into a call's arguments.

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_impl.hpp"
#include "huge_pages.hpp"
#include "responses.hpp"
#include "shell/app.hpp"
#include "shell/invocation.hpp"

namespace shell::impl {

// The call body as a stream, read straight into the buffers that keep it.
class BodyReader {
 public:
  BodyReader(WebKitURISchemeRequest* request, App& app)
      : app_(app), stream_(webkit_uri_scheme_request_get_http_body(request)) {
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
      goffset length = soup_message_headers_get_content_length(headers);
      if (length > 0) remaining_ = static_cast<std::uint64_t>(length);
    }
    if (!stream_) remaining_ = 0;
  }
  // A body already put together in memory (one sent in pieces).
  BodyReader(std::vector<std::uint8_t> bytes, App& app) : app_(app), remaining_(bytes.size()) {
    GBytes* data = bytes_of(std::move(bytes));
    stream_ = g_memory_input_stream_new_from_bytes(data);
    g_bytes_unref(data);
  }
  // May be read and dropped on another thread; the stream holds the engine's copy of the body,
  // whose count of owners is not thread-safe, so it is let go of on the event loop.
  ~BodyReader() {
    if (stream_) app_.run_on_main([stream = stream_] { g_object_unref(stream); });
  }
  BodyReader(const BodyReader&) = delete;
  BodyReader& operator=(const BodyReader&) = delete;

  // Appends the next `want` bytes (false on a short read), or by default all that is left.
  bool append(std::vector<std::uint8_t>& out, std::uint64_t want = kAll) {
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

  std::uint64_t read_into(std::vector<std::uint8_t>& out, std::uint64_t want) {
    std::uint64_t total = 0;
    while (stream_ && total < want) {
      std::size_t chunk = static_cast<std::size_t>(std::min(want - total, kMaxStep));
      std::size_t at = out.size();
      grow_to(out, at + chunk);
      gsize got = 0;
      g_input_stream_read_all(stream_, out.data() + at, chunk, &got, nullptr, nullptr);
      out.resize(at + got);
      total += got;
      if (got < chunk) break;
    }
    if (remaining_) *remaining_ -= std::min(*remaining_, total);
    return total;
  }

  App& app_;
  GInputStream* stream_;
  std::optional<std::uint64_t> remaining_;
};

// A call parameter as a whole decimal number: nullopt when empty, signed, or not all digits.
std::optional<std::uint64_t> whole_number(const std::string& text);

// Fills the call's args and blobs from a body of the format `kind` ("json", "bin", "one" with
// its `length` and `args` parameters, "staged" with its `args` and the parts sent before, taken
// as `staged`, or "raw"); false, with the problem, when it is malformed.
bool decode_body(const std::string& kind, std::map<std::string, std::string>& params,
                 BodyReader& body, Invocation& call, std::string& problem,
                 const std::shared_ptr<StagedBody>& staged = nullptr);

// Keeps one part of a staged binary argument (`part/<token>?offset=&length=&total=`) for the
// window's current page, or the page's word that it stages a file (`?file=1&total=`) as a
// download (see `stage_download`). A refused part drops everything staged under its token.
Reply receive_part(WindowImpl& window, const std::string& token,
                   std::map<std::string, std::string>& params, BodyReader& body);

// A download the page starts of a blob of its own, named "shell-stage-<token>-<size>", stages
// that blob as a binary argument under the token, written by the engine straight into a file
// (no part of it crosses the page's thread). True when the name is such a one: the download is
// then the shell's (or cancelled, when refused); false leaves it to go its usual way.
bool stage_download(AppImpl& app, WebKitDownload* download, std::string_view suggested);

// Takes what the window's page staged under `token` (nullptr when nothing is). A file whose
// download has not ended stays under its token, claimed, for the download to find.
std::shared_ptr<StagedBody> take_staged(WindowImpl& window, const std::string& token);

}  // namespace shell::impl
