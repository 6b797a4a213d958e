// A staged body's third source: the engine's download of a blob of the page (a file the user
// chose), written straight into a file of the shell's, so that no part of it crosses the page's
// thread.

#include <fcntl.h>
#include <glib/gstdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "app_impl.hpp"
#include "staged_bodies.hpp"

namespace shell::impl {
namespace {

// How long a file the page said it stages may take to start its download.
constexpr guint kFileStartSeconds = 30;
constexpr std::string_view kStagedPrefix = ".staged-";
// The engine's destination in a staged folder.
constexpr const char* kDownloadName = "download";

// Another copy of the program may start on the same folder while this one holds staged files.
// Each download is written into a folder of its own, held under a lock that the kernel lets go
// of whenever its copy ends; a start removes only what no one holds: what a copy that crashed
// left. The folder is what is held, not the file: the engine creates its file itself (over
// whatever lay at its destination, a new one), so a lock on a file made for it beforehand would
// hold nothing while the engine writes.
bool hold(int fd) {
  return ::flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK;
}

// A new staged folder in `folder`, held: its name and the descriptor that holds it.
std::optional<std::pair<std::string, int>> create_held(const std::filesystem::path& folder) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string name = (folder / (std::string(kStagedPrefix) + "XXXXXX")).string();
    if (!g_mkdtemp_full(name.data(), 0700)) return std::nullopt;
    int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 && hold(fd) && still_named(fd, name)) return std::pair{std::move(name), fd};
    // A start elsewhere took it for a leftover and removes it.
    if (fd >= 0) ::close(fd);
  }
  return std::nullopt;
}

// The engine creates its file with the usual permissions: it is the owner's alone.
void owner_only(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::permissions(
      file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
      std::filesystem::perm_options::replace, ec);
}

// Answers the page's waits for the check, once it has run or the file is lost.
void settle_check(StagedDownload& staged, std::optional<std::string> refusal) {
  if (staged.checked) return;
  staged.checked = refusal;
  for (auto& wait : std::exchange(staged.check_waits, {}))
    wait(refusal ? Reply::error(*refusal) : Reply::json("null"));
}

// A whole file is checked, where the application checks staged files, and synced, on a thread
// of its own, off the event loop. The page's wait for the check ends as soon as the check has
// run: the sync is the store's concern, not the reader's. The call that takes the file may come
// only once the page has read the file too, and then finds little left to do but give it its
// name; a call that comes sooner waits as for the download. A refused file is removed: no call
// can take it.
void prepare(AppImpl& app, const std::shared_ptr<StagedBody>& body) {
  body->as_download()->preparing = true;
  std::thread([&app, weak = std::weak_ptr<StagedBody>(body), file = body->as_download()->file,
               check = app.staged_file_check] {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    std::optional<std::string> refusal;
    if (fd >= 0 && check) refusal = check(fd);
    // The app lives until the process ends.
    app.run_on_main([weak, refusal] {
      auto staged = weak.lock();
      if (!staged) return;
      StagedDownload& download = *staged->as_download();
      if (refusal) {
        std::error_code ec;
        std::filesystem::remove(download.file, ec);
        staged->received = 0;
      }
      settle_check(download, refusal);
    });
    if (fd >= 0) {
      if (!refusal) ::fdatasync(fd);
      ::close(fd);
    }
    app.run_on_main([weak] {
      auto staged = weak.lock();
      if (!staged) return;
      staged->as_download()->preparing = false;
      if (auto resume = std::exchange(staged->waiting, nullptr)) resume();
    });
  }).detach();
}

// Removes the staged folder `path` (or the file an older run staged) unless a copy, this one
// too, holds it.
void remove_unheld(const std::filesystem::path& path) {
  // One no copy can open is held by none; one that is held is a running copy's. It stays held
  // while it goes, so that a copy that opened it meanwhile sees it go and makes another.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0 || (::flock(fd, LOCK_EX | LOCK_NB) == 0 && still_named(fd, path))) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  if (fd >= 0) ::close(fd);
}

void download_ended(StagedBody& body, bool whole) {
  StagedDownload& staged = *body.as_download();
  if (!staged.file.empty()) owner_only(staged.file);
  staged.file_pending = false;
  if (staged.file_timer) g_source_remove(std::exchange(staged.file_timer, 0));
  if (staged.download) g_object_unref(std::exchange(staged.download, nullptr));
  // The file as the engine left it in the held folder, kept open from now on.
  if (whole && staged.file_fd < 0 && staged.folder_fd >= 0)
    staged.file_fd = ::openat(staged.folder_fd, kDownloadName, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  struct stat info = {};
  if (whole && staged.file_fd >= 0 && ::fstat(staged.file_fd, &info) == 0 &&
      static_cast<std::uint64_t>(info.st_size) == body.total)
    body.received = *body.total;
  if (!whole) settle_check(staged, kPartRefused);
  if (staged.preparing) return;
  if (auto resume = std::exchange(body.waiting, nullptr)) resume();
}

// Drops the body under `token` and cancels its download; a call that waits for it is refused.
void refuse_download(WindowImpl& window, std::uint64_t token, WebKitDownload* download) {
  auto it = window.staged.find(token);
  std::shared_ptr<StagedBody> body = it == window.staged.end() ? nullptr : it->second;
  drop_staged(window, token);
  webkit_download_cancel(download);
  if (body && body->as_download()) download_ended(*body, false);
}

}  // namespace

void await_check(WindowImpl& window, std::uint64_t token, std::function<void(Reply)> answer) {
  auto it = window.staged.find(token);
  StagedDownload* staged =
      it == window.staged.end() || !it->second ? nullptr : it->second->as_download();
  if (!staged) return answer(Reply::error(kPartRefused));
  if (!staged->checked) return staged->check_waits.push_back(std::move(answer));
  answer(*staged->checked ? Reply::error(**staged->checked) : Reply::json("null"));
}

bool still_named(int fd, const std::filesystem::path& name) {
  struct stat open_file = {};
  struct stat named = {};
  return ::fstat(fd, &open_file) == 0 && ::lstat(name.c_str(), &named) == 0 &&
         open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

void remove_staged_leftovers(const std::filesystem::path& folder) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::filesystem::path& path = it->path();
    if (!path.filename().string().starts_with(kStagedPrefix)) continue;
    remove_unheld(path);
  }
}

Reply expect_file(WindowImpl& window, std::uint64_t token, std::uint64_t total) {
  auto refuse = [&] {
    drop_staged(window, token);
    return Reply::error(kPartRefused);
  };
  if (auto it = window.staged.find(token); it != window.staged.end()) {
    // Its download came first.
    const auto* staged = it->second ? it->second->as_download() : nullptr;
    if (!staged || it->second->total != total || (!staged->download && staged->file.empty()) ||
        staged->file_pending)
      return refuse();
    return Reply::json("null");
  }
  if (total > kMaxStagedBytes - held_by(window)) return refuse();
  auto body = std::make_shared<StagedBody>();
  body->total = total;
  auto& staged = body->source.emplace<StagedDownload>();
  staged.file_pending = true;
  staged.file_timer = g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, kFileStartSeconds,
      +[](gpointer data) -> gboolean {
        if (auto staged = static_cast<std::weak_ptr<StagedBody>*>(data)->lock()) {
          staged->as_download()->file_timer = 0;
          download_ended(*staged, false);
        }
        return G_SOURCE_REMOVE;
      },
      new std::weak_ptr<StagedBody>(body),
      +[](gpointer data) { delete static_cast<std::weak_ptr<StagedBody>*>(data); });
  window.staged[token] = std::move(body);
  return Reply::json("null");
}

bool stage_download(AppImpl& app, WebKitDownload* download, std::string_view suggested) {
  auto named = parse_stage_name(suggested);
  if (!named) return false;
  auto window = app.shared_window_of(webkit_download_get_web_view(download));
  const char* source = webkit_uri_request_get_uri(webkit_download_get_request(download));
  const std::string blob_origin = std::string("blob:") + kAssetOrigin + "/";
  // Only a blob of the window's own page, of a size the page may still stage, under a new token.
  if (!window || !window->local_page() || !source ||
      std::string_view(source).substr(0, blob_origin.size()) != blob_origin || named->second == 0 ||
      named->second > kMaxStagedBytes) {
    webkit_download_cancel(download);
    return true;
  }
  const auto [token, total] = *named;
  // The page said it comes (the usual order), or it is first and the page's word follows.
  std::shared_ptr<StagedBody> body;
  if (auto it = window->staged.find(token); it != window->staged.end()) {
    body = it->second;
    if (!body || !body->as_download() || !body->as_download()->file_pending ||
        body->total != total) {
      refuse_download(*window, token, download);
      return true;
    }
  } else if (total > kMaxStagedBytes - held_by(*window)) {
    webkit_download_cancel(download);
    return true;
  }
  std::filesystem::path folder = app.spool_folder.empty() ? g_get_tmp_dir() : app.spool_folder;
  auto held = create_held(folder);
  const std::filesystem::path file =
      held ? std::filesystem::path(held->first) / kDownloadName : std::filesystem::path();
  gchar* destination = held ? g_filename_to_uri(file.c_str(), nullptr, nullptr) : nullptr;
  if (!destination) {
    if (held) {
      std::error_code ec;
      std::filesystem::remove_all(held->first, ec);
      ::close(held->second);
    }
    refuse_download(*window, token, download);
    return true;
  }
  if (!body) {
    body = std::make_shared<StagedBody>();
    body->total = total;
    body->source.emplace<StagedDownload>();
    window->staged[token] = body;
  }
  StagedDownload& staged = *body->as_download();
  staged.file_pending = false;
  if (staged.file_timer) g_source_remove(std::exchange(staged.file_timer, 0));
  staged.folder = std::move(held->first);
  staged.folder_fd = held->second;
  staged.file = file;
  staged.download = WEBKIT_DOWNLOAD(g_object_ref(download));
  // Nothing but the engine writes into the folder.
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, destination);
  g_free(destination);
  using Weak = std::weak_ptr<StagedBody>;
  auto forget = +[](gpointer data, GClosure*) { delete static_cast<Weak*>(data); };
  g_signal_connect_data(download, "created-destination",
                        G_CALLBACK(+[](WebKitDownload*, gchar*, gpointer data) {
                          if (auto staged = static_cast<Weak*>(data)->lock())
                            owner_only(staged->as_download()->file);
                        }),
                        new Weak(body), forget, GConnectFlags{});
  // A body let go of while its download ran took its folder along, but the engine may write the
  // file anew after that, its cancel coming too late: what it wrote goes once it ends.
  struct Ended {
    AppImpl& app;
    Weak body;
    std::filesystem::path folder;
  };
  auto ended = +[](gpointer data, GClosure*) { delete static_cast<Ended*>(data); };
  g_signal_connect_data(download, "failed",
                        G_CALLBACK(+[](WebKitDownload*, GError*, gpointer data) {
                          auto* end = static_cast<Ended*>(data);
                          if (auto staged = end->body.lock())
                            download_ended(*staged, false);
                          else
                            remove_unheld(end->folder);
                        }),
                        new Ended{app, body, staged.folder}, ended, GConnectFlags{});
  g_signal_connect_data(download, "finished", G_CALLBACK(+[](WebKitDownload*, gpointer data) {
                          auto* end = static_cast<Ended*>(data);
                          auto staged = end->body.lock();
                          if (!staged) return remove_unheld(end->folder);
                          if (!staged->as_download()->download) return;
                          prepare(end->app, staged);
                          download_ended(*staged, true);
                        }),
                        new Ended{app, body, staged.folder}, ended, GConnectFlags{});
  return true;
}

}  // namespace shell::impl
