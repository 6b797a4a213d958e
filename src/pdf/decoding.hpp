#pragma once

// Whether a PDF can be handed to the page's reader: every stream of the file decoded as a reader
// decodes it, counted and dropped, against bounds on what one stream and the whole file may
// decode to and on the time it may take. The reader in the web view keeps a stream's decoded
// bytes whole and cannot be stopped while it decodes one, so a file of a few KB whose streams
// inflate to gigabytes must be refused before the reader sees any of it.

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

#include "error/app_error.hpp"

namespace zemta::pdf {

struct DecodeBounds {
  // Far above any page's content, font or picture in a real deck (an 8K RGB picture is
  // 100 MiB), far below what takes the web process down.
  std::uint64_t stream_bytes = 256ull << 20;
  // What all streams together may decode to: a 100 MiB deck of pictures compressed 10 to 1.
  std::uint64_t total_bytes = 1ull << 30;
  std::chrono::milliseconds time{8000};
};

enum class Verdict {
  Readable,
  // Encrypted with a user password (the empty one does not open it).
  NeedsPassword,
  // Not a PDF the parser can open, even with its repairs, or one without pages.
  Unreadable,
  // One stream decodes (or, for a picture, says it draws) to more than its bound.
  StreamTooLarge,
  TotalTooLarge,
  TooSlow,
};

std::string_view verdict_name(Verdict verdict);

// Judges the file in this process. `bytes` are the file; when empty, `fd` is read instead.
Verdict judge(std::span<const std::uint8_t> bytes, int fd, const DecodeBounds& bounds = {});

// The same in a child process, bounded in memory and time whatever the parser itself does on
// the way (a cross-reference or object stream is decoded whole before any stream is walked).
Verdict judge_isolated(std::span<const std::uint8_t> bytes, int fd,
                       const DecodeBounds& bounds = {});

// Refuses a file the reader must not be given: one that decodes beyond its bounds (or takes too
// long to decode) and one that needs a password. A file the parser cannot open at all is let
// through: the reader, which repairs more, is the judge of that, and refuses it in its turn.
Result<void> safe_to_read(std::span<const std::uint8_t> bytes, int fd,
                          const DecodeBounds& bounds = {});

}  // namespace zemta::pdf
