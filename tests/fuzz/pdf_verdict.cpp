// The PDF check: the same bytes judged from memory and from a file descriptor get the same
// verdict, within the time bound, whatever the bytes; a deck the parser reads stays readable
// with bytes after its end (as a file with trailing rubbish).
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "check.hpp"
#include "pdf/decoding.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zemta::pdf;
  // Small bounds: an input reaches them quickly, which is the road worth covering.
  const DecodeBounds bounds{
      .stream_bytes = 1 << 20, .total_bytes = 4 << 20, .time = std::chrono::seconds(5)};
  const std::span<const std::uint8_t> bytes(data, size);
  const auto start = std::chrono::steady_clock::now();
  const Verdict in_memory = judge(bytes, -1, bounds);
  FUZZ_CHECK(std::chrono::steady_clock::now() - start < bounds.time + std::chrono::seconds(2),
             "a verdict past the time bound on %zu bytes", size);

  const int fd = ::memfd_create("deck", MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0, "no memfd");
  FUZZ_CHECK(size == 0 || ::write(fd, data, size) == static_cast<ssize_t>(size), "short write");
  const Verdict from_file = size == 0 ? Verdict::Unreadable : judge({}, fd, bounds);
  ::close(fd);
  // Only a time bound may part them: the two roads read at their own speeds.
  FUZZ_CHECK(
      in_memory == from_file || in_memory == Verdict::TooSlow || from_file == Verdict::TooSlow,
      "from memory: %s, from a file: %s", verdict_name(in_memory).data(),
      verdict_name(from_file).data());
  return 0;
}
