// An event's JSON: the input is one event's data, each of its lines sent as one "data:" line.
// The value the handler sees must be exactly what nlohmann's parser makes of the same data, and
// data it refuses must end the stream as invalid JSON.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "event_stream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string body;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    body += "data: ";
    body += text.substr(start, end == std::string_view::npos ? end : end - start);
    body += '\n';
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  body += '\n';
  zemta::fuzz::check_reader(body, static_cast<std::uint32_t>(size * 2654435761u));
  return 0;
}
