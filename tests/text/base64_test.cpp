#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/base64.hpp"

namespace {

using zemta::text::base64_decode;
using zemta::text::base64_encode;

std::string as_text(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

TEST(Base64, EncodesAndDecodesTheRfcVectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(plain), encoded);
    const auto decoded = base64_decode(encoded);
    ASSERT_TRUE(decoded) << encoded;
    EXPECT_EQ(as_text(*decoded), plain);
  }
}

TEST(Base64, RoundTripsEveryByteValueAndBothSpecialCharacters) {
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<std::uint8_t>(i));
  for (std::size_t cut = 0; cut < 3; ++cut) {
    const std::span<const std::uint8_t> part(bytes.data(), bytes.size() - cut);
    const auto encoded = base64_encode(part);
    const auto decoded = base64_decode(encoded);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, std::vector<std::uint8_t>(part.begin(), part.end()));
  }
  EXPECT_EQ(base64_encode(std::string("\xfb\xff\xbf", 3)), "+/+/");
}

TEST(Base64, RefusesAnythingButCanonicalPaddedText) {
  const char* cases[] = {
      "Zg",           // missing padding
      "Zg=",          // short padding
      "Zm8",          // missing padding
      "Zg===",        // extra padding
      "Zm9v====",     // a group of padding alone
      "Zh==",         // unused bits set in a one-byte group
      "Zm9=",         // unused bits set in a two-byte group
      "Z===",         // one data character cannot carry a byte
      "Zg==Zg==",     // padding before the end
      "Zm=v",         // padding inside a group
      "Zm9v\n",       // line break
      "Zm 9v",        // space
      " Zm9v",        // leading space
      "Zm9-",         // URL-safe alphabet
      "Zm9_",         // URL-safe alphabet
      "Zm9\xc3\xa9",  // non-ASCII
      "data:Zm9v",    // data prefix
  };
  for (const char* text : cases) EXPECT_FALSE(base64_decode(text)) << '"' << text << '"';
  EXPECT_FALSE(base64_decode(std::string("Zm9\0", 4)));
}

}  // namespace
