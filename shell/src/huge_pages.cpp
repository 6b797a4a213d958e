#include "huge_pages.hpp"

#include <sys/mman.h>

#include <algorithm>

namespace shell::impl {
namespace {

// Fresh pages are expensive here (several ms per MiB); huge pages cut that by far for big
// buffers, which are filled once and handed on.
constexpr std::size_t kHugeAdviceFrom = 4u << 20;

void advise_huge(void* data, std::size_t size) {
  if (size < kHugeAdviceFrom) return;
  constexpr std::uintptr_t huge = 2u << 20;
  auto begin = (reinterpret_cast<std::uintptr_t>(data) + huge - 1) & ~(huge - 1);
  auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(huge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace

void grow_to(std::vector<std::uint8_t>& buffer, std::size_t size) {
  if (size > buffer.capacity()) {
    std::size_t capacity = std::max(size, 2 * buffer.capacity());
    std::vector<std::uint8_t> bigger;
    bigger.reserve(capacity);
    advise_huge(bigger.data(), capacity);
    bigger.assign(buffer.begin(), buffer.end());
    buffer.swap(bigger);
  }
  buffer.resize(size);
}

void reserve_for(std::vector<std::uint8_t>& buffer, std::size_t capacity) {
  buffer.reserve(capacity);
  advise_huge(buffer.data(), buffer.capacity());
}

}  // namespace shell::impl
