// The GTK 3 + WebKitGTK implementation of the application builder, the application handle and
// windows. Everything here runs on the event-loop thread except `run_on_main`, `emit` and
// channel sends, which only queue work for it.

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sys/mman.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "page_scripts.hpp"
#include "shell/builder.hpp"
#include "shell/serving.hpp"

namespace shell {

namespace {

constexpr const char* kShellVersion = "0.1.0";

Error err(std::string message) {
  return Error{std::move(message)};
}

// One loaded page of a web view; dies on navigation, reload, web-process end or window close.
struct Page {
  // Atomic because channels read it on whatever thread sends, while the event loop clears it. Once
  // false, it is not set again.
  std::atomic<bool> alive{true};
};

class AppImpl;

// A window and its web view, kept in AppImpl::windows until GTK destroys the widget. Callers may
// hold the shared pointer longer, so set_size, show and set_focus look at closed before they touch
// the widget pointers.
class WindowImpl final : public Window {
 public:
  AppImpl* app = nullptr;
  std::string name;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Shared with channels and pending replies. A new load swaps in another object instead of
  // resetting this one, so holders of the old one go on seeing it dead.
  std::shared_ptr<Page> page = std::make_shared<Page>();
  std::map<std::string, std::set<std::uint64_t>> listeners;  // of the current page
  bool closed = false;
  bool automation_claimed = false;

  const std::string& label() const override { return name; }

  Result<void> set_size(Size inner) override {
    if (closed) return std::unexpected(err("window '" + name + "' is closed"));
    gtk_window_resize(GTK_WINDOW(window), static_cast<int>(inner.width),
                      static_cast<int>(inner.height));
    return {};
  }
  Result<void> show() override {
    if (closed) return std::unexpected(err("window '" + name + "' is closed"));
    gtk_widget_show_all(window);
    return {};
  }
  Result<void> set_focus() override {
    if (closed) return std::unexpected(err("window '" + name + "' is closed"));
    gtk_window_present(GTK_WINDOW(window));
    gtk_widget_grab_focus(GTK_WIDGET(view));
    return {};
  }

  // Compares with the origin plus a slash, since a bare origin ending in app would also be a
  // prefix of one ending in apple. False while the view has no URI.
  bool local_page() const {
    const char* uri = webkit_web_view_get_uri(view);
    std::string origin = std::string(kAssetOrigin) + "/";
    return uri && std::strncmp(uri, origin.c_str(), origin.size()) == 0;
  }
  // Fire and forget: with no callback, neither the script's result nor an exception is reported.
  // Needs the event-loop thread.
  void evaluate(const std::string& script) {
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  void new_page() {
    // Marked dead before it is let go of, which is how channels and replies sharing it learn that
    // their page has gone.
    page->alive = false;
    page = std::make_shared<Page>();
    listeners.clear();
  }
};

// Sends to one channel id in one page. The weak window pointer lets a command keep the channel
// without keeping a closed window, while the Page is held strongly so its flag can still be read
// afterwards.
class ChannelImpl final : public Channel {
 public:
  ChannelImpl(AppImpl* app, std::weak_ptr<WindowImpl> window, std::shared_ptr<Page> page,
              std::uint64_t id)
      : app_(app), window_(std::move(window)), page_(std::move(page)), id_(id) {}
  Result<void> send(std::string json_text) override;

 private:
  AppImpl* app_;
  std::weak_ptr<WindowImpl> window_;
  std::shared_ptr<Page> page_;
  std::uint64_t id_;
};

// State of the running application. The windows and the web context belong to the event loop;
// other threads come in through run_on_main, whose queue and wake_pending are guarded by
// queue_mutex.
class AppImpl final : public App {
 public:
  Manifest manifest;
  EmbeddedFiles assets;
  std::vector<Plugin> plugins;
  SetupHook setup;
  CommandHandler handler;
  BodyDecoding decoding = BodyDecoding::BeforeHandler;
  // In injection order: the shell's own two scripts, then those of the plugins. The same list is
  // hashed for the content security policy.
  std::vector<std::string> page_scripts;
  std::string csp;
  bool automation = false;

  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::map<std::string, std::shared_ptr<WindowImpl>> windows;
  int automation_windows = 0;
  // Not reset once a window has been built, so window_destroyed can tell that the last window has
  // closed from there having been none yet.
  bool any_window = false;

  std::mutex queue_mutex;
  std::deque<std::function<void()>> queue;
  // True from the moment an idle source is added until drain takes the queue, so at most one
  // source is waiting however many tasks pile up.
  bool wake_pending = false;

  Result<std::filesystem::path> app_data_dir() const override {
    return dir_under(g_get_user_data_dir());
  }
  Result<std::filesystem::path> app_config_dir() const override {
    return dir_under(g_get_user_config_dir());
  }

  Result<std::shared_ptr<Window>> build_window(const WindowOptions& options) override;
  std::shared_ptr<Window> get_window(const std::string& label) override {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second;
  }

  // The script text is built before returning, so the payload reference is not needed later. Event
  // "saved" with {"id":3} becomes window.__shellIpc&&window.__shellIpc.event("saved",{"id":3}).
  // Success means queued, not received.
  Result<void> emit(const std::string& event, const nlohmann::json& payload) override {
    // Invalid UTF-8 becomes the replacement character; the default handler would throw from dump.
    constexpr auto kReplace = nlohmann::json::error_handler_t::replace;
    std::string script = "window.__shellIpc&&window.__shellIpc.event(" +
                         nlohmann::json(event).dump(-1, ' ', false, kReplace) + "," +
                         payload.dump(-1, ' ', false, kReplace) + ")";
    run_on_main([this, event, script = std::move(script)] {
      // Listeners are looked up when the task runs, not when emit is called, because the map
      // belongs to the event loop.
      for (auto& [label, window] : windows) {
        auto it = window->listeners.find(event);
        if (it != window->listeners.end() && !it->second.empty()) window->evaluate(script);
      }
    });
    return {};
  }

  // FIFO, unlike a bare idle source per task.
  void run_on_main(std::function<void()> task) override {
    std::lock_guard lock(queue_mutex);
    queue.push_back(std::move(task));
    // The waiting source will run this task too: three tasks queued before the loop turns share
    // one call of drain.
    if (wake_pending) return;
    wake_pending = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, &AppImpl::drain, this, nullptr);
  }

  static gboolean drain(gpointer data) {
    auto* app = static_cast<AppImpl*>(data);
    // Taking the whole queue under the lock and running it outside lets a task call run_on_main
    // without deadlock. What it adds waits for another source.
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lock(app->queue_mutex);
      tasks.swap(app->queue);
      // Must change under the same lock as the swap: a task queued in between would see a pending
      // wake-up, add no source and be left waiting.
      app->wake_pending = false;
    }
    for (auto& task : tasks) task();
    return G_SOURCE_REMOVE;
  }

  Result<void> ensure_context();
  WindowImpl* window_of(WebKitWebView* view) {
    for (auto& [label, window] : windows)
      if (window->view == view) return window.get();
    return nullptr;
  }
  // Hands out a shared pointer so that the window object survives a handler that closes the window
  // during a request.
  std::shared_ptr<WindowImpl> shared_window_of(WebKitWebView* view) {
    for (auto& [label, window] : windows)
      if (window->view == view) return window;
    return nullptr;
  }
  void window_destroyed(WindowImpl* window) {
    // The web view may outlive this object by a little; its handlers must not reach it.
    g_signal_handlers_disconnect_by_data(window->view, window);
    window->closed = true;
    window->page->alive = false;
    window->listeners.clear();
    auto it = windows.find(window->name);
    // Compares the pointer as well as the label, so that another window under the same label is
    // left alone. The erase may delete this object, so window must not be used after it.
    if (it != windows.end() && it->second.get() == window) windows.erase(it);
    if (any_window && windows.empty()) gtk_main_quit();
  }
  Reply operation(WindowImpl& window, const std::string& name, const nlohmann::json& args);

 private:
  // Joins without creating the folder: base /data and identifier demo give /data/demo. An empty
  // identifier is refused, as the result would be the base folder that other applications share.
  Result<std::filesystem::path> dir_under(const char* base) const {
    if (!base || !*base) return std::unexpected(err("no home folder is known"));
    if (manifest.identifier.empty()) return std::unexpected(err("no application identifier"));
    return std::filesystem::path(base) / manifest.identifier;
  }
};

// Success means queued. The text is pasted into the script unquoted, so it must already be valid
// JSON: id 7 with {"n":1} calls channel(7,{"n":1}).
Result<void> ChannelImpl::send(std::string json_text) {
  if (!page_->alive) return std::unexpected(err("the page of this channel is gone"));
  std::string script =
      "window.__shellIpc&&window.__shellIpc.channel(" + std::to_string(id_) + "," + json_text + ")";
  // The task holds its own copies, so the channel may be dropped before it runs. The page is
  // tested again because a navigation can come between; the message is then dropped silently.
  app_->run_on_main([window = window_, page = page_, script = std::move(script)] {
    auto target = window.lock();
    if (target && page->alive) target->evaluate(script);
  });
  return {};
}

// ---- Serving -----------------------------------------------------------------------------

GBytes* bytes_of(std::string data) {
  // On the heap the bytes keep their address until the GBytes is freed, which may be long after
  // the caller has returned.
  auto* owned = new std::string(std::move(data));
  return g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
}
GBytes* bytes_of(std::vector<std::uint8_t> data) {
  auto* owned = new std::vector<std::uint8_t>(std::move(data));
  return g_bytes_new_with_free_func(
      owned->data(), owned->size(),
      [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, owned);
}

// Uses up the caller's reference to body, so each call needs a reference of its own.
void finish(WebKitURISchemeRequest* request, guint status, const char* type, GBytes* body,
            const std::vector<std::pair<const char*, std::string>>& headers) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, type);
  SoupMessageHeaders* soup = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(soup, "Content-Type", type);
  for (const auto& [name, value] : headers) soup_message_headers_append(soup, name, value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, soup);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

void fail_request(WebKitURISchemeRequest* request, const std::string& message) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Serves one embedded file: look it up, unpack it, and add a policy header if it is HTML. Files
// stay compressed in memory and are unpacked anew for each request.
void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<AppImpl*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const EmbeddedFile* file = app->assets.lookup(path ? path : "");
  if (!file) return fail_request(request, "no embedded file for this path");
  auto content = brotli_decompress(file->compressed);
  if (!content) return fail_request(request, content.error().message);
  std::string_view type = content_type(file->path);
  std::vector<std::pair<const char*, std::string>> headers;
  if (type == "text/html") {
    std::string policy = app->csp;
    // A file with script hashes of its own needs a policy that covers both those and the injected
    // scripts, so the shared policy is replaced by one built from both lists.
    auto extra = app->assets.file_script_hashes.find(file->path);
    if (extra != app->assets.file_script_hashes.end()) {
      std::vector<CspDirective> d;  // re-build with the file's own hashes
      std::vector<std::string> hashes;
      for (const auto& script : app->page_scripts) hashes.push_back(script_hash_source(script));
      hashes.insert(hashes.end(), extra->second.begin(), extra->second.end());
      policy = build_csp(app->manifest.csp, hashes);
    }
    headers.emplace_back("Content-Security-Policy", policy);
  }
  finish(request, 200, std::string(type).c_str(), bytes_of(std::move(*content)), headers);
}

// ---- IPC ---------------------------------------------------------------------------------

// Fresh pages are expensive here (several ms per MiB); huge pages cut that by far for big
// buffers, which are filled once and handed on.
constexpr std::size_t kHugeAdviceFrom = 4u << 20;

// Advises just the whole 2 MiB blocks inside the buffer, since those at the edges may hold other
// data. 4 MiB starting at address 1 MiB end at 5 MiB: begin rounds up to 2 MiB, end down to 4 MiB,
// and the 2 MiB between are advised. The result is ignored, as a failure costs speed alone.
void advise_huge(void* data, std::size_t size) {
  if (size < kHugeAdviceFrom) return;
  constexpr std::uintptr_t huge = 2u << 20;
  auto begin = (reinterpret_cast<std::uintptr_t>(data) + huge - 1) & ~(huge - 1);
  auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(huge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Grows `buffer` to `size` bytes, advising huge pages before the new bytes are first touched.
void grow_to(std::vector<std::uint8_t>& buffer, std::size_t size) {
  if (size > buffer.capacity()) {
    // At least doubles, so that many small additions do not each copy the buffer: from a capacity
    // of 100, size 101 reserves 200 and size 500 reserves 500.
    std::size_t capacity = std::max(size, 2 * buffer.capacity());
    std::vector<std::uint8_t> bigger;
    bigger.reserve(capacity);
    advise_huge(bigger.data(), capacity);
    bigger.assign(buffer.begin(), buffer.end());
    buffer.swap(bigger);
  }
  buffer.resize(size);
}

// The call body as a stream, read straight into the buffers that keep it.
class BodyReader {
 public:
  BodyReader(WebKitURISchemeRequest* request, App& app)
      : app_(app), stream_(webkit_uri_scheme_request_get_http_body(request)) {
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
      goffset length = soup_message_headers_get_content_length(headers);
      // remaining_ stays unset when no positive length was declared, so that unknown is not taken
      // for empty. Without a stream it is zero, and length checks can refuse at once.
      if (length > 0) remaining_ = static_cast<std::uint64_t>(length);
    }
    if (!stream_) remaining_ = 0;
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
      // Each piece is as large as what out already holds, between 64 KiB and 256 MiB. An empty
      // buffer reads 64 KiB, 64 KiB, 128 KiB and so on; the first short read is the end.
      std::uint64_t chunk = std::clamp<std::uint64_t>(out.size(), 65536, kMaxStep);
      if (read_into(out, chunk) < chunk) break;
    }
    return true;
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
      // The buffer is enlarged before the read and cut back to what arrived, so the bytes land in
      // place without another copy.
      grow_to(out, at + chunk);
      gsize got = 0;
      g_input_stream_read_all(stream_, out.data() + at, chunk, &got, nullptr, nullptr);
      out.resize(at + got);
      total += got;
      if (got < chunk) break;
    }
    // Clamped because more may arrive than was declared: 10 declared and 12 read leaves 0, where
    // plain subtraction would wrap round.
    if (remaining_) *remaining_ -= std::min(*remaining_, total);
    return total;
  }

  App& app_;
  GInputStream* stream_;
  std::optional<std::uint64_t> remaining_;
};

// Little-endian whatever the host's byte order: working down from the last byte, 01 02 00 00 gives
// 0x0201, that is 513.
std::uint64_t read_le(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Fills args and blobs from a call body; false when the body is malformed.
bool decode_body(const std::string& kind, std::map<std::string, std::string>& params,
                 BodyReader& body, Invocation& call, std::string& problem) {
  try {
    // Kind one carries the JSON in the query and leaves the body to a single blob, whose size is
    // in length.
    if (kind == "one") {
      const std::string& length = params["length"];
      std::uint64_t size = 0;
      auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), size);
      // The whole text must be a number that fits 64 bits: an empty value, 12x and a number too
      // large are refused.
      if (ec != std::errc{} || end != length.data() + length.size() || length.empty())
        return problem = "truncated call body", false;
      call.args = nlohmann::json::parse(params["args"]);
      call.blobs.emplace_back();
      if (!body.append(call.blobs.back(), size)) {
        call.blobs.clear();
        return problem = "truncated call body", false;
      }
      if (!call.args.is_object()) return problem = "arguments must be a JSON object", false;
      return true;
    }
    if (kind == "raw") {
      // The body is kept as it came; args is not touched, so this kind skips the object check at
      // the end.
      call.raw_body = true;
      call.blobs.emplace_back();
      body.append(call.blobs.back());
      return true;
    }
    if (kind == "json" || kind.empty()) {
      std::vector<std::uint8_t> text;
      body.append(text);
      call.args = text.empty() ? nlohmann::json::object() : nlohmann::json::parse(text);
    } else if (kind == "bin") {
      // Layout: JSON length and blob count in 4 bytes each, an 8-byte length per blob, the JSON,
      // then the blobs in order. With two blobs and 20 bytes of JSON, the JSON starts at byte 24
      // and the first blob at 44.
      std::vector<std::uint8_t> head;
      if (!body.append(head, 8)) return problem = "truncated call body", false;
      std::uint64_t json_len = read_le(head.data(), 4), count = read_le(head.data() + 4, 4);
      // Without a declared length, a count past what arrives shows as a short read below.
      if (auto left = body.remaining(); left && (count > *left / 8 || json_len > *left - 8 * count))
        return problem = "truncated call body", false;
      head.clear();
      if (!body.append(head, 8 * count)) return problem = "truncated call body", false;
      std::vector<std::uint8_t> text;
      if (!body.append(text, json_len)) return problem = "truncated call body", false;
      call.args = nlohmann::json::parse(text);
      for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t length = read_le(head.data() + 8 * i, 8);
        // Checked before reading, so that a large claimed length is refused without reserving
        // memory for it.
        if (auto left = body.remaining(); left && length > *left)
          return problem = "truncated call body", false;
        call.blobs.emplace_back();
        if (!body.append(call.blobs.back(), length)) {
          call.blobs.clear();
          return problem = "truncated call body", false;
        }
      }
    } else {
      return problem = "unknown call body format", false;
    }
  } catch (const nlohmann::json::exception& e) {
    problem = std::string("arguments are not valid JSON: ") + e.what();
    return false;
  }
  // Valid JSON such as [1] or 5 is refused too, because arguments are looked up by key.
  if (!call.args.is_object()) return problem = "arguments must be a JSON object", false;
  return true;
}

// A custom-scheme response body reaches the page in 8 KiB pieces, one main-loop turn each,
// which makes large binary answers slow. They reach the page as Base64 texts handed to a page
// function instead, and the response carries only the token the page collects them by.
std::uint64_t next_bytes_token = 0;

// Completes the request in one of two ways. Bytes for a live window are pushed into the page as
// function calls and the response carries their token; anything else, or Bytes without a window,
// goes in the response body.
void answer(WebKitURISchemeRequest* request, Reply reply, WindowImpl* window = nullptr) {
  if (reply.kind == Reply::Kind::Bytes && window && !window->closed) {
    // Tokens start at 1. A plain counter will do because answer runs on the event loop.
    std::uint64_t token = ++next_bytes_token;
    // Handed over as function arguments, so the engine does not parse a huge literal, and in
    // parts: the engine takes many moderate texts much faster than one huge one.
    constexpr std::size_t kPart = 6u << 20;
    const std::size_t size = reply.bytes.size();
    // Testing offset == 0 lets an empty reply through once, so the page still gets a part for its
    // token. 13 MiB go out as 6, 6 and 1 MiB at offsets 0, 6 and 12 MiB.
    for (std::size_t offset = 0; offset == 0 || offset < size; offset += kPart) {
      std::size_t n = std::min(kPart, size - offset);
      gchar* encoded = g_base64_encode(reply.bytes.data() + offset, n);
      GVariantDict args;
      g_variant_dict_init(&args, nullptr);
      g_variant_dict_insert_value(&args, "token", g_variant_new_uint64(token));
      g_variant_dict_insert_value(&args, "data", g_variant_new_take_string(encoded));
      g_variant_dict_insert_value(&args, "offset", g_variant_new_uint64(offset));
      g_variant_dict_insert_value(&args, "size", g_variant_new_uint64(size));
      static constexpr char kBody[] =
          "window.__shellIpc && window.__shellIpc.bytes(token, data, offset, size);";
      webkit_web_view_call_async_javascript_function(window->view, kBody, -1,
                                                     g_variant_dict_end(&args), nullptr, nullptr,
                                                     nullptr, nullptr, nullptr);
      if (size == 0) break;
    }
    reply = Reply::json(std::to_string(token));
    // The IPC scheme is another origin than the page, which could not read the reply without the
    // first header; no-store keeps replies out of caches.
    std::vector<std::pair<const char*, std::string>> headers{
        {"Access-Control-Allow-Origin", kAssetOrigin}, {"Cache-Control", "no-store"}};
    finish(request, 200, "application/x-shell-bytes", bytes_of(std::move(reply.text)), headers);
    return;
  }
  std::vector<std::pair<const char*, std::string>> headers{
      {"Access-Control-Allow-Origin", kAssetOrigin}, {"Cache-Control", "no-store"}};
  switch (reply.kind) {
    case Reply::Kind::Json:
      finish(request, 200, "application/json",
             bytes_of(reply.text.empty() ? std::string("null") : std::move(reply.text)), headers);
      break;
    case Reply::Kind::Bytes:
      finish(request, 200, "application/octet-stream", bytes_of(std::move(reply.bytes)), headers);
      break;
    case Reply::Kind::Error:
      finish(request, 400, "text/plain", bytes_of(std::move(reply.text)), headers);
      break;
  }
}

// Handles page calls to /op/NAME and /cmd/NAME. An operation is answered before this returns; a
// command goes to the application's handler and may be answered later, from another thread.
void on_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<AppImpl*>(data);
  auto window = app->shared_window_of(webkit_uri_scheme_request_get_web_view(request));
  if (!window) return fail_request(request, "call from an unknown web view");
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  // The engine may ask with OPTIONS before a cross-origin call; it gets the headers and nothing is
  // run.
  if (method && std::strcmp(method, "OPTIONS") == 0) return answer(request, Reply::json("null"));

  std::string path = webkit_uri_scheme_request_get_path(request);
  std::map<std::string, std::string> params;
  // The flag keeps the query percent-encoded, so it is split at & and = first and decoded after;
  // an encoded & stays inside its value.
  if (GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED_QUERY,
                              nullptr)) {
    if (const char* query = g_uri_get_query(uri)) {
      std::string_view q = query;
      while (!q.empty()) {
        auto amp = q.find('&');
        std::string_view pair = q.substr(0, amp);
        auto eq = pair.find('=');
        if (eq != std::string_view::npos)
          params[std::string(pair.substr(0, eq))] = percent_decode(pair.substr(eq + 1));
        q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
      }
    }
    g_uri_unref(uri);
  }
  std::string kind = params["body"];
  // For /op/app.name the second slash is at 3, giving route op and name app.name. The name is
  // decoded after the split, so an encoded slash does not move the cut.
  auto slash = path.find('/', 1);
  if (path.size() < 2 || slash == std::string::npos)
    return answer(request, Reply::error("malformed call"));
  std::string route = path.substr(1, slash - 1), name = percent_decode(path.substr(slash + 1));

  Invocation call;
  call.command = name;
  call.window_label = window->name;
  call.raw_body = kind == "raw";
  // Read and parsed only when the handler asks, off the event loop for a command that runs on
  // a task of its own.
  auto body = std::make_shared<BodyReader>(request, *app);
  // The decoder shares the reader because std::function must be copyable and BodyReader is not.
  call.body_decoder = [kind, params, body](Invocation& self) mutable -> std::optional<std::string> {
    std::string problem;
    if (decode_body(kind, params, *body, self, problem)) return std::nullopt;
    return problem;
  };

  if (route == "op") {
    // Permission comes before decoding, so a refused operation costs no body read.
    if (!operation_allowed(app->manifest, name, window->name, window->local_page()))
      return answer(request, Reply::error("operation " + name + " not allowed"));
    if (auto problem = call.decode_body()) return answer(request, Reply::error(*problem));
    return answer(request, app->operation(*window, name, call.args));
  }
  if (route != "cmd") return answer(request, Reply::error("malformed call"));
  if (!window->local_page())
    return answer(request, Reply::error("command " + name + " not allowed from this page"));
  // The old decoder is moved into the capture before the new one is assigned, so the wrapper can
  // call it and put the command's name before the problem.
  call.body_decoder = [name, decode = std::move(call.body_decoder)](
                          Invocation& self) -> std::optional<std::string> {
    auto problem = decode(self);
    // A raw body is the command's to refuse, naming the key it wanted.
    if (!problem || self.raw_body) return std::nullopt;
    return "command " + name + ": " + *problem;
  };
  if (app->decoding == BodyDecoding::BeforeHandler) {
    // In this mode the handler finds args and blobs already filled; otherwise decoding waits until
    // decode_body is called.
    if (auto refusal = call.decode_body()) return answer(request, Reply::error(*refusal));
  }

  // The answer may come after this function returns, so the request is kept alive until the task
  // below has answered and dropped this reference.
  g_object_ref(request);
  std::weak_ptr<WindowImpl> weak = window;
  auto responder =
      std::make_shared<Responder>([app, request, weak, page = window->page](Reply reply) {
        // The handler may answer from another thread, while WebKit must be used on the event loop.
        app->run_on_main([request, weak, page, reply = std::move(reply)]() mutable {
          auto target = weak.lock();
          // With the page gone or the window object deleted, null is passed, so bytes are not
          // pushed into a page that never asked for them.
          answer(request, std::move(reply), target && page->alive ? target.get() : nullptr);
          g_object_unref(request);
        });
      });
  call.responder = responder;
  call.resolve_channel =
      [app, weak, page = window->page](const nlohmann::json& value) -> std::shared_ptr<Channel> {
    // Accepts an object whose single key is kChannelKey with an unsigned number; anything else
    // gives null.
    if (!value.is_object() || value.size() != 1) return nullptr;
    auto it = value.find(kChannelKey);
    if (it == value.end() || !it->is_number_unsigned()) return nullptr;
    return std::make_shared<ChannelImpl>(app, weak, page, it->get<std::uint64_t>());
  };
  bool handled = app->handler && app->handler(std::move(call), *app);
  // False means that the handler did not take the command; the responder kept here can still
  // answer after call has been moved away.
  if (!handled) responder->answer(Reply::error("command " + name + " not found"));
}

// ---- The shell's own operations ------------------------------------------------------------

Reply AppImpl::operation(WindowImpl& window, const std::string& name, const nlohmann::json& args) {
  auto text_arg = [&](const char* key) -> std::optional<std::string> {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (name == "app.name") return Reply::json(nlohmann::json(manifest.product_name).dump());
  if (name == "app.version") return Reply::json(nlohmann::json(manifest.version).dump());
  if (name == "app.identifier") return Reply::json(nlohmann::json(manifest.identifier).dump());
  if (name == "app.shell_version") return Reply::json(nlohmann::json(kShellVersion).dump());
  if (name == "event.listen" || name == "event.unlisten") {
    auto event = text_arg("event");
    auto id = args.find("id");
    if (!event || id == args.end() || !id->is_number_unsigned())
      return Reply::error(name + ": expected an event name and a listener id");
    // Listening twice with one id stores it once, and removing an id that is not there does
    // nothing.
    if (name == "event.listen")
      window.listeners[*event].insert(id->get<std::uint64_t>());
    else
      window.listeners[*event].erase(id->get<std::uint64_t>());
    return Reply::json("null");
  }
  if (name == "event.emit") {
    auto event = text_arg("event");
    if (!event) return Reply::error(name + ": expected an event name");
    auto payload = args.find("payload");
    (void)emit(*event, payload == args.end() ? nlohmann::json() : *payload);
    return Reply::json("null");
  }
  if (name == "window.start_dragging") {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window.window));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return Reply::error("no pointer to drag with");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(window.window), 1, x, y, GDK_CURRENT_TIME);
    return Reply::json("null");
  }
  if (name == "window.toggle_maximize") {
    if (gtk_window_is_maximized(GTK_WINDOW(window.window)))
      gtk_window_unmaximize(GTK_WINDOW(window.window));
    else
      gtk_window_maximize(GTK_WINDOW(window.window));
    return Reply::json("null");
  }
  auto dot = name.find('.');
  if (dot != std::string::npos) {
    // A name such as files.read.all is cut at the first dot, into plugin files and operation
    // read.all.
    for (const auto& plugin : plugins) {
      if (plugin.name != name.substr(0, dot)) continue;
      auto op = plugin.operations.find(name.substr(dot + 1));
      if (op != plugin.operations.end())
        return op->second(OperationCall{name, args, window.name, *this, manifest});
    }
  }
  return Reply::error("operation " + name + " not supported");
}

// ---- Windows -------------------------------------------------------------------------------

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* app = static_cast<AppImpl*>(data);
  for (auto& [label, window] : app->windows) {
    if (window->automation_claimed) continue;
    window->automation_claimed = true;
    return window->view;
  }
  WindowOptions options;
  options.label = "automation-" + std::to_string(++app->automation_windows);
  options.url = "index.html";
  options.title = app->manifest.product_name;
  auto built = app->build_window(options);
  if (!built) return nullptr;
  // The cast holds because build_window makes no other kind of Window. The windows map keeps the
  // object after built goes out of scope.
  auto* window = static_cast<WindowImpl*>(built->get());
  window->automation_claimed = true;
  return window->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* app = static_cast<AppImpl*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, app->manifest.product_name.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), app);
}

// Sets up the one web context and script manager that the windows share; later calls return at
// once. The data folder is settled first, so a failure there leaves context null and the next call
// tries again.
Result<void> AppImpl::ensure_context() {
  if (context) return {};
  auto data_dir = app_data_dir();
  if (!data_dir) return std::unexpected(data_dir.error());
  std::string base = (*data_dir / "webview").string();
  std::string cache =
      (std::filesystem::path(g_get_user_cache_dir()) / manifest.identifier / "webview").string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure lets pages use features reserved for secure contexts; CORS lets an asset page call the
  // IPC scheme.
  for (const char* scheme : {kAssetScheme, kIpcScheme}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  webkit_web_context_register_uri_scheme(context, kAssetScheme, on_asset_request, this, nullptr);
  webkit_web_context_register_uri_scheme(context, kIpcScheme, on_ipc_request, this, nullptr);

  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  content = webkit_user_content_manager_new();
  for (const auto& script : page_scripts) {
    // Document start puts these scripts before the page's own. Top frame means that frames inside
    // the page do not get them.
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
  }
  return {};
}

// Checks the label and the context before creating a widget, so a refusal leaves no half-built
// window. It then builds the window, connects its signals, registers it and starts the load, in
// that order.
Result<std::shared_ptr<Window>> AppImpl::build_window(const WindowOptions& options) {
  if (options.label.empty()) return std::unexpected(err("a window needs a label"));
  if (windows.count(options.label))
    return std::unexpected(err("a window labelled '" + options.label + "' already exists"));
  if (auto ready = ensure_context(); !ready) return std::unexpected(ready.error());

  auto window = std::make_shared<WindowImpl>();
  window->app = this;
  window->name = options.label;
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  window->window = widget;
  GtkWindow* gtk = GTK_WINDOW(widget);
  gtk_window_set_title(gtk, options.title.c_str());
  if (options.inner_size)
    gtk_window_set_default_size(gtk, static_cast<int>(options.inner_size->width),
                                static_cast<int>(options.inner_size->height));
  if (options.min_inner_size) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(options.min_inner_size->width);
    hints.min_height = static_cast<int>(options.min_inner_size->height);
    gtk_window_set_geometry_hints(gtk, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (options.center) gtk_window_set_position(gtk, GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(gtk, options.decorations);
  if (options.transparent) {
    // The visual must be chosen before the window is realised. Transparency also needs the
    // paintable flag here and the clear background of the web view below.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget)))
      gtk_widget_set_visual(widget, visual);
    gtk_widget_set_app_paintable(widget, TRUE);
  }
  if (manifest.window_icon && !manifest.window_icon->rgba.empty()) {
    const Icon& icon = *manifest.window_icon;
    // The pixels are borrowed, not copied, so the manifest must keep them for as long as the
    // pixbuf lives.
    GBytes* pixels = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    gtk_window_set_icon(gtk, pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(pixels);
  }

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  WebKitWebsitePolicies* policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  // The context, script manager and automation flag can be set at construction only, hence
  // g_object_new with properties instead of setters.
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                   "settings", settings, "website-policies", policies,
                   "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(policies);
  window->view = view;
  if (options.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  // The container takes over the view's floating reference; window->view is a plain pointer and
  // does not keep the view alive.
  gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(view));

  // The handlers get a plain pointer, which does not keep the window alive. The windows map does,
  // until window_destroyed has disconnected the view's handlers.
  WindowImpl* raw = window.get();
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     // Just the start counts: later stages of the same load must not clear
                     // listeners the page has registered by then.
                     if (event == WEBKIT_LOAD_STARTED) static_cast<WindowImpl*>(data)->new_page();
                   }),
                   raw);
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer d) {
                     static_cast<WindowImpl*>(d)->new_page();
                   }),
                   raw);
  // Pages open no windows of their own; links that leave go through the opener.
  g_signal_connect(view, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }),
                   nullptr);
  g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                     // Destroying the widget fires the destroy handler below, which does the
                     // bookkeeping.
                     gtk_widget_destroy(static_cast<WindowImpl*>(data)->window);
                   }),
                   raw);
  g_signal_connect(widget, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* w = static_cast<WindowImpl*>(data);
                     w->app->window_destroyed(w);
                   }),
                   raw);

  // Registered before the load starts, because on_ipc_request looks the window up by its view and
  // refuses calls from a view it does not know.
  windows[options.label] = window;
  any_window = true;
  // Leading slashes are dropped since one is added below: /index.html and index.html load the same
  // page.
  std::string url = options.url;
  while (!url.empty() && url.front() == '/') url.erase(0, 1);
  webkit_web_view_load_uri(view, (std::string(kAssetOrigin) + "/" + url).c_str());
  // In a hidden window the view is still marked as shown, so it appears as soon as the window
  // does.
  if (options.visible)
    gtk_widget_show_all(widget);
  else
    gtk_widget_show(GTK_WIDGET(view));
  return std::shared_ptr<Window>(window);
}

// Queued by Builder::run so that it is called once the loop is running: gtk_main_quit then has a
// loop to quit.
gboolean run_setup(gpointer data) {
  auto* app = static_cast<AppImpl*>(data);
  if (app->setup) {
    auto done = app->setup(*app);
    if (!done) {
      std::fprintf(stderr, "setup failed: %s\n", done.error().message.c_str());
      std::fflush(stderr);
      // Ends at once without destructors or exit handlers, hence the flush before it.
      std::_Exit(1);
    }
  }
  // With no window open, there is no destroy signal to end the loop.
  if (app->windows.empty()) gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

// ---- Builder -------------------------------------------------------------------------------

struct Builder::Parts {
  std::vector<Plugin> plugins;
  SetupHook setup;
  CommandHandler handler;
  BodyDecoding decoding = BodyDecoding::BeforeHandler;
};

Builder::Builder() : parts_(std::make_unique<Parts>()) {}
// Defaulted here, where Parts is complete, because unique_ptr needs the full type to delete it.
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::plugin(Plugin plugin) {
  // Order counts: it sets the order of the page scripts and of the search for an operation.
  parts_->plugins.push_back(std::move(plugin));
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  parts_->setup = std::move(hook);
  return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler, BodyDecoding decoding) {
  parts_->handler = std::move(handler);
  parts_->decoding = decoding;
  return *this;
}

// Blocks until the loop quits, and uses the builder up, as its parts are moved out. Failures
// before the loop come back as errors; a failing setup hook ends the process instead.
Result<void> Builder::run(Context context) {
  if (context.manifest.identifier.empty())
    return std::unexpected(err("the manifest has no application identifier"));
  // Unlike gtk_init, this returns false when there is no display, instead of ending the process.
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(err("cannot open the display"));
  g_set_prgname(context.manifest.product_name.c_str());
  g_set_application_name(context.manifest.product_name.c_str());

  // Lives until the process ends: commands running on other threads hold references to it.
  auto* app = new AppImpl();
  app->manifest = std::move(context.manifest);
  app->assets = std::move(context.assets);
  app->plugins = std::move(parts_->plugins);
  app->setup = std::move(parts_->setup);
  app->handler = std::move(parts_->handler);
  app->decoding = parts_->decoding;
  // The presence of the variable counts, not its value; even an empty one turns automation on.
  app->automation = std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
  app->page_scripts = {scripts::kCore, scripts::kDragRegion};
  for (const auto& plugin : app->plugins)
    app->page_scripts.insert(app->page_scripts.end(), plugin.page_scripts.begin(),
                             plugin.page_scripts.end());
  std::vector<std::string> hashes;
  // Hashes the exact texts that ensure_context injects later; changing page_scripts after this
  // would leave the policy out of date.
  for (const auto& script : app->page_scripts) hashes.push_back(script_hash_source(script));
  app->csp = build_csp(app->manifest.csp, hashes);

  // High priority runs setup ahead of tasks queued by run_on_main, which use the default priority.
  g_idle_add_full(G_PRIORITY_HIGH, run_setup, app, nullptr);
  gtk_main();
  return {};
}

}  // namespace shell
