#pragma once

// Call bodies the page sends ahead of their call under a token (see wire.cpp). One table per
// page, in its window.
//
// A body comes from one of three sources, each a type of its own that knows how the call takes
// it. Parts of a size yet unknown are kept apart until their call puts them together, off the
// event loop: growing one buffer as they came would copy it on the event loop again and again.
// Parts of a body whose first part stated its size are read into their place in memory reserved
// once, and go to disk as they come (a binary argument; a text's size is known only at its
// end). A blob of the page (a file the user chose) is the engine's download into a file of the
// shell's: its bytes cross neither the page's thread nor, unless the command asks for them, the
// shell's memory.

#include <webkit2/webkit2.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "shell/invocation.hpp"
#include "spool.hpp"
#include "wire.hpp"

namespace shell::impl {

class AppImpl;
class BodyReader;
class WindowImpl;

// What the call that names a whole body is given: its bytes to read and, where they were also
// written to disk as they came, that file.
struct TakenBody {
  std::unique_ptr<BodyReader> body;
  std::shared_ptr<SpooledFile> spooled;
};

// Parts of a size yet unknown when the first came.
struct ApartParts {
  std::map<std::uint64_t, std::vector<std::uint8_t>> apart;  // offset → the part

  // Puts the `size` bytes together, in order.
  std::optional<TakenBody> take(std::uint64_t size);
};

// Parts of a size the first stated, in place in `bytes`.
struct InPlaceParts {
  std::vector<std::uint8_t> bytes;
  // The same bytes on their way to disk. It writes from `bytes`, which must not move before it
  // has finished, so it is declared after them and goes first.
  std::unique_ptr<SpoolWriter> spool;

  // The bytes, and their file unless its spool failed (the bytes in memory still serve).
  std::optional<TakenBody> take(std::uint64_t size);
};

// A blob of the page that the engine downloads into `file`, in a folder of its own.
struct StagedDownload {
  // From the page's word that such a download comes (or from its start, if that is first)
  // until it starts; a download that does not start in time fails.
  bool file_pending = false;
  guint file_timer = 0;
  WebKitDownload* download = nullptr;  // while it runs
  // Removed with the body unless a call took it.
  std::filesystem::path folder;
  // Holds the lock on `folder` that keeps another copy's start from taking it for a leftover.
  int folder_fd = -1;
  std::filesystem::path file;
  // The file the engine wrote, from the download's end.
  int file_fd = -1;
  // From the download's end until the file is synced (and checked, where the application
  // checks staged files); the body is still on its way meanwhile.
  bool preparing = false;
  // The check's outcome once it has run (a refusal's text, or none), and the page's waits for
  // it, each answered once, on the event loop.
  std::optional<std::optional<std::string>> checked;
  std::vector<std::function<void(Reply)>> check_waits;

  StagedDownload() = default;
  StagedDownload(const StagedDownload&) = delete;
  StagedDownload& operator=(const StagedDownload&) = delete;
  ~StagedDownload();

  bool on_its_way() const { return file_pending || download || preparing; }
  // The file, to be read only as far as the call asks; nullopt when it is gone or no longer
  // holds `size` bytes.
  std::optional<TakenBody> take(std::uint64_t size);
};

struct StagedBody {
  // The whole size, once a part (or the page's word of a download) has stated it.
  std::optional<std::uint64_t> total;
  std::uint64_t received = 0;
  // Of a body sent in parts: where each lies (offset → length, to refuse overlaps), and where
  // the last ends.
  std::map<std::uint64_t, std::uint64_t> parts;
  std::uint64_t extent = 0;
  std::variant<ApartParts, InPlaceParts, StagedDownload> source;
  // The call that named the body before its download ended (it alone: `claimed`), run on the
  // event loop once the download has ended and the file is prepared.
  std::function<void()> waiting;
  bool claimed = false;
  // What stands for a body the page let go of, or one a part was refused for: nothing more is
  // taken under its token.
  bool dropped = false;

  bool whole() const { return total && received == *total; }
  StagedDownload* as_download() { return std::get_if<StagedDownload>(&source); }
  bool on_its_way() const {
    const auto* download = std::get_if<StagedDownload>(&source);
    return download && download->on_its_way();
  }
  // What may be counted against the page's share.
  std::uint64_t held() const { return total ? *total : extent; }
  // The whole body, from its source (see there); not on the event loop, which a downloaded
  // file's call may then read.
  std::optional<TakenBody> take();
};

// What one page may hold staged at a time, over all its tokens, and the parts of one body.
inline constexpr std::uint64_t kMaxStagedBytes = 1ull << 30;
inline constexpr std::size_t kMaxParts = 1u << 16;
// The one refusal of a part.
inline constexpr const char* kPartRefused = "malformed call body part";

// What the window's page holds staged, over all its tokens.
std::uint64_t held_by(const WindowImpl& window);
// Leaves under `token` what stands for a dropped body: nothing more is taken under it.
void drop_staged(WindowImpl& window, std::uint64_t token);

// Takes one request to `part/<token>` for the window's current page.
Reply receive_part(WindowImpl& window, const PartRequest& part, BodyReader& body);

// Takes what the window's page staged under `token` (nullptr when nothing is). A body whose
// download has not ended stays under its token, claimed, for the download to find.
std::shared_ptr<StagedBody> take_staged(WindowImpl& window, std::uint64_t token);

// Stages, when `suggested` names it so (see `parse_stage_name`), a download the page starts of
// a blob of its own, written by the engine straight into a file. True when the name is such a
// one: the download is then the shell's (or cancelled, when refused); false leaves it to go its
// usual way.
bool stage_download(AppImpl& app, WebKitDownload* download, std::string_view suggested);
// The page's word that it stages such a download under `token`, which may start before or after.
Reply expect_file(WindowImpl& window, std::uint64_t token, std::uint64_t total);

// Answers the page's wait for the check of the file it staged under `token`, now or once the
// check has run; a token that names no staged file is refused.
void await_check(WindowImpl& window, std::uint64_t token, std::function<void(Reply)> answer);

// Whether `name` still is the file open as `fd`: a start elsewhere may have taken it away before
// it was held.
bool still_named(int fd, const std::filesystem::path& name);

// Removes the staged downloads that a run which ended abruptly left in `folder`: those no
// running copy of the program holds.
void remove_staged_leftovers(const std::filesystem::path& folder);

}  // namespace shell::impl
