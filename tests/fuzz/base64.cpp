// Base64: decoding is strict and canonical, so every accepted text is exactly the encoding of
// what it decodes to, and every byte string survives encoding and decoding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "check.hpp"
#include "text/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zemta::text;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto decoded = base64_decode(text)) {
    FUZZ_CHECK(decoded->size() == size / 4 * 3 - (text.ends_with("==")  ? 2
                                                  : text.ends_with("=") ? 1
                                                                        : 0),
               "decoded length %zu for %zu characters", decoded->size(), size);
    const std::string again = base64_encode(std::span<const std::uint8_t>(*decoded));
    FUZZ_CHECK(again == text, "accepted a text that is not the canonical encoding of its bytes");
  }

  const std::string encoded = base64_encode(std::span<const std::uint8_t>(data, size));
  FUZZ_CHECK(encoded.size() == (size + 2) / 3 * 4, "encoded length %zu for %zu bytes",
             encoded.size(), size);
  auto back = base64_decode(encoded);
  FUZZ_CHECK(
      back && std::equal(back->begin(), back->end(), data, data + size) && back->size() == size,
      "the encoding of %zu bytes does not decode back to them", size);
  return 0;
}
