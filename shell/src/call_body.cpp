/*
 * Turns the body of a page's call into arguments and binary blobs, whether it comes with the
 * request or was sent ahead under a token. Bodies sent ahead sit in the window's `staged` map,
 * filled by parts that receive_part copies into memory or by a blob download that stage_download
 * routes to a file. take_staged then hands the body to one call, and decode_body accepts it only
 * when as many bytes have arrived as were announced. The thread that prepare starts works on
 * copies and posts its result back to the event loop.
 */
#include "call_body.hpp"

#include <fcntl.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <charconv>
#include <iterator>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

namespace shell::impl {
namespace {

// Builds the value from the last byte down, whatever the machine's own byte order: 01 02 00 00
// gives 513.
std::uint64_t read_le(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// What one page may hold staged at a time, over all its tokens.
constexpr std::uint64_t kMaxStagedBytes = 1ull << 30;

// Counts announced totals, not bytes received, so a body takes its full share from the start. A
// new body is admitted only if its total fits in what is left, which keeps this sum within
// kMaxStagedBytes and the callers' subtraction from wrapping.
std::uint64_t held_by(const WindowImpl& window) {
  std::uint64_t held = 0;
  for (const auto& [other, entry] : window.staged)
    if (entry) held += entry->total;
  return held;
}

// "<token>-<total>", then anything the engine may have added (an extension).
std::optional<std::pair<std::uint64_t, std::uint64_t>> stage_name(std::string_view rest) {
  // Reads a number off the front of `rest` and moves past it: `7-1024.bin` gives 7, then 1024, and
  // leaves `.bin`. It fails without digits or on a value past 64 bits.
  auto number = [&](std::uint64_t& value) {
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (ec != std::errc{} || end == rest.data()) return false;
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    return true;
  };
  std::uint64_t token = 0, total = 0;
  if (!number(token) || !rest.starts_with('-')) return std::nullopt;
  rest.remove_prefix(1);
  if (!number(total) || (!rest.empty() && rest.front() != '.')) return std::nullopt;
  return std::pair{token, total};
}

// How long a file the page said it stages may take to start its download.
constexpr guint kFileStartSeconds = 30;
constexpr std::string_view kStagedFilePrefix = ".staged-";

// The engine makes the destination anew, with the usual permissions: it is the owner's alone.
void owner_only(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::permissions(
      file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
      std::filesystem::perm_options::replace, ec);
}

// A whole file is read into the body and synced on a thread of its own, off the event loop:
// the call that takes it may come only once the page has read the file too, and then finds
// little left to do but give it its name. A call that comes sooner waits as for the download.
void prepare(AppImpl& app, const std::shared_ptr<StagedBody>& body) {
  // Set before download_ended runs, which sees it and leaves waking the waiting call to the task
  // posted below.
  body->preparing = true;
  std::thread([&app, weak = std::weak_ptr<StagedBody>(body), file = body->file,
               total = body->total] {
    auto bytes = std::make_shared<std::vector<std::uint8_t>>();
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      reserve_for(*bytes, static_cast<std::size_t>(total));
      bytes->resize(static_cast<std::size_t>(total));
      std::size_t done = 0;
      while (done < bytes->size()) {
        ssize_t n =
            ::pread(fd, bytes->data() + done, bytes->size() - done, static_cast<off_t>(done));
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      if (done != bytes->size()) bytes->clear();
      ::fdatasync(fd);
      ::close(fd);
    }
    // The app lives until the process ends.
    app.run_on_main([weak, bytes] {
      auto staged = weak.lock();
      if (!staged) return;
      staged->preparing = false;
      // After a failed read the body stays without bytes, and take_downloaded reads the file
      // itself.
      if (bytes->size() == staged->total) staged->bytes = std::move(*bytes);
      // Cleared before it is called, so the waiting call is resumed only once.
      if (auto resume = std::exchange(staged->waiting, nullptr)) resume();
    });
  }).detach();
}

// Settles a download that finished, failed, was refused or did not start in time. It ends the
// pending state, the timer and the reference to the download, then wakes the waiting call, which
// can tell the outcome from `received`: only a whole file of the announced size sets it to
// `total`.
void download_ended(StagedBody& body, bool whole) {
  if (!body.file.empty()) owner_only(body.file);
  body.file_pending = false;
  if (body.file_timer) g_source_remove(std::exchange(body.file_timer, 0));
  if (body.download) g_object_unref(std::exchange(body.download, nullptr));
  std::error_code ec;
  if (whole && std::filesystem::file_size(body.file, ec) == body.total && !ec)
    body.received = body.total;
  if (body.preparing) return;
  if (auto resume = std::exchange(body.waiting, nullptr)) resume();
}

// The page's word that it stages a file under `token`: its download may start before or after.
Reply expect_file(WindowImpl& window, std::uint64_t token, std::optional<std::uint64_t> total) {
  auto refuse = [&](const char* problem) {
    window.staged.erase(token);
    return Reply::error(problem);
  };
  if (!total || *total == 0 || *total > kMaxStagedBytes) return refuse("malformed call body part");
  if (auto it = window.staged.find(token); it != window.staged.end()) {
    // Its download came first.
    const auto& body = it->second;
    // A download that came first has left an entry with the same total, either still running or
    // already with its file. Sent parts, an abandoned token or a second announcement ahead of the
    // download do not fit that and are refused.
    if (!body || body->total != *total || (!body->download && body->file.empty()) ||
        body->file_pending)
      return refuse("malformed call body part");
    return Reply::json("null");
  }
  if (*total > kMaxStagedBytes - held_by(window)) return refuse("call body too large");
  auto body = std::make_shared<StagedBody>();
  body->total = *total;
  body->file_pending = true;
  body->file_timer = g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, kFileStartSeconds,
      +[](gpointer data) -> gboolean {
        if (auto staged = static_cast<std::weak_ptr<StagedBody>*>(data)->lock()) {
          // This source ends by returning G_SOURCE_REMOVE, so its id is cleared first to keep
          // download_ended from removing it as well.
          staged->file_timer = 0;
          download_ended(*staged, false);
        }
        return G_SOURCE_REMOVE;
      },
      new std::weak_ptr<StagedBody>(body),
      +[](gpointer data) { delete static_cast<std::weak_ptr<StagedBody>*>(data); });
  window.staged[token] = std::move(body);
  return Reply::json("null");
}

// The bytes of a downloaded body, read on the calling thread, and its file handed to the call.
bool take_downloaded(StagedBody& staged, Invocation& call, std::string& problem) {
  // Opened even when prepare has already read the bytes, because the call gets the open file along
  // with them.
  int fd = ::open(staged.file.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<std::uint8_t> bytes;
  if (fd >= 0 && staged.bytes.size() == staged.total) {
    bytes = std::move(staged.bytes);
  } else if (fd >= 0) {
    reserve_for(bytes, static_cast<std::size_t>(staged.total));
    bytes.resize(static_cast<std::size_t>(staged.total));
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    if (done != bytes.size()) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) return problem = "truncated call body", false;
  call.blobs.push_back(std::move(bytes));
  // `spooled` runs parallel to `blobs`: growing it to the same size leaves null for blobs without
  // a file, and its last entry goes with the blob just added.
  call.spooled.resize(call.blobs.size());
  call.spooled.back() = std::make_shared<SpooledFile>(fd, std::exchange(staged.file, {}));
  return true;
}

}  // namespace

// Goes by the name prefix alone. A folder that cannot be read ends the loop, and a file that
// cannot be removed is passed over. Staged files in use carry the same prefix, so this has to run
// before the folder takes new ones.
void remove_staged_leftovers(const std::filesystem::path& folder) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with(kStagedFilePrefix)) {
      std::error_code ignored;
      std::filesystem::remove(it->path(), ignored);
    }
}

// Returns whether the download is a staged body, not whether it was accepted: false only for names
// without the prefix, true also after a cancel. `shell-stage-7-1024` means token 7 with 1024
// bytes.
bool stage_download(AppImpl& app, WebKitDownload* download, std::string_view suggested) {
  constexpr std::string_view prefix = "shell-stage-";
  if (!suggested.starts_with(prefix)) return false;
  auto window = app.shared_window_of(webkit_download_get_web_view(download));
  const char* source = webkit_uri_request_get_uri(webkit_download_get_request(download));
  const std::string blob_origin = std::string("blob:") + kAssetOrigin + "/";
  auto named = stage_name(suggested.substr(prefix.size()));
  // Only a blob of the window's own page, of a size the page may still stage, under a new token.
  if (!window || !window->local_page() || !source ||
      std::string_view(source).substr(0, blob_origin.size()) != blob_origin || !named ||
      named->second == 0 || named->second > kMaxStagedBytes) {
    webkit_download_cancel(download);
    return true;
  }
  // The page said it comes (the usual order), or it is first and the page's word follows.
  std::shared_ptr<StagedBody> body;
  if (auto it = window->staged.find(named->first); it != window->staged.end()) {
    body = it->second;
    if (!body || !body->file_pending || body->total != named->second) {
      window->staged.erase(it);
      webkit_download_cancel(download);
      // A call that waits for it is refused now.
      if (body) download_ended(*body, false);
      return true;
    }
  } else if (named->second > kMaxStagedBytes - held_by(*window)) {
    webkit_download_cancel(download);
    return true;
  }
  std::filesystem::path folder = app.spool_folder.empty() ? g_get_tmp_dir() : app.spool_folder;
  std::string name = (folder / (std::string(kStagedFilePrefix) + "XXXXXX")).string();
  int fd = g_mkstemp_full(name.data(), O_RDWR | O_CLOEXEC, 0600);
  gchar* destination = fd >= 0 ? g_filename_to_uri(name.c_str(), nullptr, nullptr) : nullptr;
  if (fd >= 0) ::close(fd);
  if (!destination) {
    std::error_code ec;
    if (fd >= 0) std::filesystem::remove(name, ec);
    // The local `body` outlives the erased entry, so a waiting call can still be told.
    window->staged.erase(named->first);
    webkit_download_cancel(download);
    if (body) download_ended(*body, false);
    return true;
  }
  if (!body) {
    body = std::make_shared<StagedBody>();
    body->total = named->second;
    window->staged[named->first] = body;
  }
  // From here the download itself decides the outcome, so a slow transfer is not cut off by the
  // start timer.
  body->file_pending = false;
  if (body->file_timer) g_source_remove(std::exchange(body->file_timer, 0));
  body->file = name;
  body->download = WEBKIT_DOWNLOAD(g_object_ref(download));
  // The placeholder made the name ours; the engine writes over it.
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, destination);
  g_free(destination);
  using Weak = std::weak_ptr<StagedBody>;
  auto forget = +[](gpointer data, GClosure*) { delete static_cast<Weak*>(data); };
  g_signal_connect_data(download, "failed",
                        G_CALLBACK(+[](WebKitDownload*, GError*, gpointer data) {
                          if (auto staged = static_cast<Weak*>(data)->lock())
                            download_ended(*staged, false);
                        }),
                        new Weak(body), forget, GConnectFlags{});
  g_signal_connect_data(download, "created-destination",
                        G_CALLBACK(+[](WebKitDownload*, gchar*, gpointer data) {
                          if (auto staged = static_cast<Weak*>(data)->lock())
                            owner_only(staged->file);
                        }),
                        new Weak(body), forget, GConnectFlags{});
  struct Finish {
    AppImpl& app;
    Weak body;
  };
  g_signal_connect_data(
      download, "finished", G_CALLBACK(+[](WebKitDownload*, gpointer data) {
        auto* finish = static_cast<Finish*>(data);
        // WebKit emits `finished` after `failed` too; download_ended has cleared `download` by
        // then, so a failed file is not taken for a whole one. prepare goes first because
        // download_ended must find `preparing` set.
        if (auto staged = finish->body.lock(); staged && staged->download) {
          prepare(finish->app, staged);
          download_ended(*staged, true);
        }
      }),
      new Finish{app, body}, +[](gpointer data, GClosure*) { delete static_cast<Finish*>(data); },
      GConnectFlags{});
  return true;
}

// Takes the text only as a whole: `12` gives 12, while an empty text, `12x`, `-1` and a value past
// 64 bits give nothing.
std::optional<std::uint64_t> whole_number(const std::string& text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Takes one message of the page about a token: a part to keep, word of a file to come, or the
// token given up. Parts may come in any order, and refusing one drops the whole body under its
// token.
Reply receive_part(WindowImpl& window, const std::string& token,
                   std::map<std::string, std::string>& params, BodyReader& body) {
  auto key = whole_number(token);
  // A missing parameter reads as an empty text and so as no number. That is refused only further
  // down, since an abandoned token needs none of the three and an announced file only the total.
  auto offset = whole_number(params["offset"]), length = whole_number(params["length"]),
       total = whole_number(params["total"]);
  if (!key) return Reply::error("malformed call body part");
  if (params.contains("abandon")) {
    // What may still come under the token (a part, a staged file's download) is refused.
    auto dropped = std::make_shared<StagedBody>();
    dropped->dropped = true;
    window.staged[*key] = std::move(dropped);
    return Reply::json("null");
  }
  if (params.contains("file")) return expect_file(window, *key, total);
  auto refuse = [&](const char* problem) {
    window.staged.erase(*key);
    return Reply::error(problem);
  };
  // Tested in this order, the subtraction cannot wrap. With a total of 10 and an offset of 6, a
  // length of 4 fits and 5 is refused.
  if (!offset || !length || !total || *length == 0 || *total > kMaxStagedBytes ||
      *offset > *total || *length > *total - *offset)
    return refuse("malformed call body part");
  auto& slot = window.staged[*key];
  if (!slot) {
    if (*total > kMaxStagedBytes - held_by(window)) return refuse("call body too large");
    slot = std::make_shared<StagedBody>();
    slot->total = *total;
    reserve_for(slot->bytes, static_cast<std::size_t>(*total));
    slot->spool = SpoolWriter::open(window.app->spool_folder);
  }
  StagedBody& staged = *slot;
  if (staged.dropped || staged.total != *total) return refuse("malformed call body part");
  // Neither the part before nor the one after may reach into this one.
  auto next = staged.parts.lower_bound(*offset);
  // With parts at 0 and 8, each 4 long, one at offset 4 may be 4 long but not 5, and a second one
  // at 8 is refused. As parts never overlap, their lengths add up to `total` only when no byte is
  // missing.
  if (next != staged.parts.end() && next->first < *offset + *length)
    return refuse("malformed call body part");
  if (next != staged.parts.begin() && std::prev(next)->first + std::prev(next)->second > *offset)
    return refuse("malformed call body part");
  if (staged.bytes.size() < *offset + *length)
    staged.bytes.resize(static_cast<std::size_t>(*offset + *length));
  if (!body.read_exact(staged.bytes.data() + *offset, *length))
    return refuse("truncated call body");
  if (staged.spool) staged.spool->write(staged.bytes.data() + *offset, *offset, *length);
  staged.parts.emplace(*offset, *length);
  staged.received += *length;
  return Reply::json("null");
}

// Gives the call its body, or null when the token is malformed, unknown, abandoned or already
// claimed. A body whose file is on its way is returned unfinished and stays in the map, so the
// caller must let it settle before decoding. Any other is taken out, which uses up its token.
std::shared_ptr<StagedBody> take_staged(WindowImpl& window, const std::string& token) {
  auto key = whole_number(token);
  if (!key) return nullptr;
  auto it = window.staged.find(*key);
  // A body a call already waits for is that call's.
  if (it == window.staged.end() || (it->second && it->second->claimed)) return nullptr;
  if (it->second && it->second->dropped) {
    window.staged.erase(it);
    return nullptr;
  }
  // A file still on its way stays where its download finds it, claimed by this call.
  if (it->second && (it->second->file_pending || it->second->download || it->second->preparing)) {
    it->second->claimed = true;
    return it->second;
  }
  auto staged = std::move(it->second);
  window.staged.erase(it);
  return staged;
}

// Fills the call's arguments and blobs from the format named by `kind`. On failure it returns
// false with the reason in `problem`; malformed JSON is caught here and does not reach the caller
// as an exception.
bool decode_body(const std::string& kind, std::map<std::string, std::string>& params,
                 BodyReader& body, Invocation& call, std::string& problem,
                 const std::shared_ptr<StagedBody>& staged) {
  try {
    if (kind == "staged") {
      if (!staged || staged->received != staged->total)
        return problem = "truncated call body", false;
      call.args = nlohmann::json::parse(params["args"]);
      if (!call.args.is_object()) return problem = "arguments must be a JSON object", false;
      if (!staged->file.empty()) return take_downloaded(*staged, call, problem);
      // A spool that failed is given up; the bytes in memory still serve the call.
      auto spooled = staged->spool ? staged->spool->finish() : nullptr;
      call.blobs.push_back(std::move(staged->bytes));
      call.spooled.resize(call.blobs.size());
      call.spooled.back() = std::move(spooled);
      return true;
    }
    if (kind == "one") {
      auto size = whole_number(params["length"]);
      if (!size) return problem = "truncated call body", false;
      call.args = nlohmann::json::parse(params["args"]);
      call.blobs.emplace_back();
      if (!body.append(call.blobs.back(), *size)) {
        call.blobs.clear();
        return problem = "truncated call body", false;
      }
      if (!call.args.is_object()) return problem = "arguments must be a JSON object", false;
      return true;
    }
    if (kind == "raw") {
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
      // The layout is little-endian: 4 bytes of JSON length, 4 of blob count, 8 for the length of
      // each blob, the JSON, then the blobs. With 2 blobs and 10 bytes of JSON, the lengths take
      // bytes 8 to 23 and the JSON 24 to 33.
      std::vector<std::uint8_t> head;
      if (!body.append(head, 8)) return problem = "truncated call body", false;
      // Both are held against the declared bytes left before anything is allocated for them. The
      // count goes first, so the subtraction cannot wrap: 30 bytes left allow 3 blobs at most, and
      // 2 leave 14 bytes for the JSON.
      std::uint64_t json_len = read_le(head.data(), 4), count = read_le(head.data() + 4, 4);
      // Without a declared length, a count past what arrives shows as a short read below.
      if (auto left = body.remaining(); left && (count > *left / 8 || json_len > *left - 8 * count))
        return problem = "truncated call body", false;
      // append adds at the end, so without this the table of lengths would start at byte 8 instead
      // of 0.
      head.clear();
      if (!body.append(head, 8 * count)) return problem = "truncated call body", false;
      std::vector<std::uint8_t> text;
      if (!body.append(text, json_len)) return problem = "truncated call body", false;
      call.args = nlohmann::json::parse(text);
      for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t length = read_le(head.data() + 8 * i, 8);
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
  // Reached by the `json` and `bin` formats; the others have returned by now.
  if (!call.args.is_object()) return problem = "arguments must be a JSON object", false;
  return true;
}

}  // namespace shell::impl
