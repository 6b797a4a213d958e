// The event-stream reader: the first four bytes seed the chunk sizes, the rest is the body.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "event_stream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint32_t seed = 0;
  const std::size_t seed_bytes = size < 4 ? size : 4;
  std::memcpy(&seed, data, seed_bytes);
  const std::string_view body(reinterpret_cast<const char*>(data) + seed_bytes, size - seed_bytes);
  zemta::fuzz::check_reader(body, seed);
  return 0;
}
