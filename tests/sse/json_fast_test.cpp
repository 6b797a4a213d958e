#include "providers/json_fast.hpp"

#include <gtest/gtest.h>

#include <random>

namespace zemta::providers {
namespace {

using nlohmann::json;

json random_value(std::mt19937& rng, int depth = 0) {
  using namespace std::string_literals;
  static const std::string strings[] = {"",
                                        "abc",
                                        "你好，世界",
                                        "😀",
                                        "quote \" and \\ slash /",
                                        "tab\tnew\nline",
                                        "\x7f",
                                        "nul\0byte"s,
                                        "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA+/=="};
  switch (rng() % (depth > 3 ? 5 : 7)) {
    case 0:
      return static_cast<std::int64_t>(rng()) - (1LL << 31);
    case 1:
      return std::uniform_real_distribution<double>(-1e6, 1e6)(rng);
    case 2:
      return strings[rng() % std::size(strings)];
    case 3:
      return rng() % 2 == 0;
    case 4:
      return nullptr;
    case 5: {
      json a = json::array();
      for (int i = 0, n = static_cast<int>(rng() % 4); i < n; ++i)
        a.push_back(random_value(rng, depth + 1));
      return a;
    }
    default: {
      json o = json::object();
      for (int i = 0, n = static_cast<int>(rng() % 4); i < n; ++i) {
        o[strings[rng() % std::size(strings)]] = random_value(rng, depth + 1);
      }
      return o;
    }
  }
}

// Whatever the quick reader accepts, nlohmann's parser accepts with the same value; on plain
// documents the quick reader must not give up.
TEST(FastJson, AgreesWithTheReferenceParser) {
  std::mt19937 rng(42);
  int accepted_mutants = 0;
  // Read over and over into one value, as the event reader does: whatever it held before (also
  // what a declined text left behind) must not show through.
  json reused;
  for (int i = 0; i < 4000; ++i) {
    const json value = random_value(rng);
    const std::string text = value.dump(i % 3 == 0 ? 2 : -1, ' ', i % 5 == 0);
    auto quick = fast_parse_json(text);
    ASSERT_TRUE(quick) << text;
    EXPECT_EQ(*quick, json::parse(text)) << text;
    ASSERT_TRUE(fast_parse_json_into(text, reused)) << text;
    EXPECT_EQ(reused, value) << text;

    // Mutants: one byte changed, inserted or cut off.
    std::string mutant = text;
    const std::size_t at = rng() % (mutant.size() + 1);
    static const char bytes[] = "\"\\{}[],:0-.eE+tfnu \x01\x80\xc3\xa9\xed\xa0\xef\xbb\xbf";
    const char b = bytes[rng() % (sizeof bytes - 1)];
    switch (rng() % 3) {
      case 0:
        if (at < mutant.size()) mutant[at] = b;
        break;
      case 1:
        mutant.insert(mutant.begin() + static_cast<std::ptrdiff_t>(at), b);
        break;
      default:
        mutant.resize(at);
    }
    const json reference = json::parse(mutant, nullptr, false);
    if (auto got = fast_parse_json(mutant)) {
      ++accepted_mutants;
      ASSERT_FALSE(reference.is_discarded()) << mutant;
      EXPECT_EQ(*got, reference) << mutant;
    }
    if (fast_parse_json_into(mutant, reused)) {
      EXPECT_EQ(reused, reference) << mutant;
    }
  }
  EXPECT_GT(accepted_mutants, 0);

  struct Case {
    const char* text;
    bool accepted;
  } cases[] = {
      {R"("\ud83d\ude00")", true},
      {R"("\ud83d")", false},
      {R"("\ude00")", false},
      {R"("\u00e9\/")", true},
      {"01", false},
      {"-", false},
      {"1.", false},
      {".5", false},
      {"1e", false},
      {"-0", true},
      {"18446744073709551615", true},
      {"[1,]", false},
      {"{\"a\":1,}", false},
      {"{\"a\" 1}", false},
      {"\"\xed\xa0\x80\"", false},
      {"\"a\tb\"", false},
      {"tru", false},
      {"nulls", false},
      {"", false},
      {" \r\n\t{} ", true},
      {"{\"k\":1,\"k\":2}", true},
  };
  for (const Case& c : cases) {
    auto got = fast_parse_json(c.text);
    EXPECT_EQ(got.has_value(), c.accepted) << c.text;
    if (got) {
      EXPECT_EQ(*got, json::parse(c.text)) << c.text;
    }
  }
}

// Values of one shape after another, as a stream's events come: members and elements that go
// away, change type or repeat.
TEST(FastJson, ReadingIntoAHeldValueGivesTheNewValue) {
  const char* texts[] = {
      R"({"choices":[{"delta":{"role":"assistant"},"index":0}],"id":"c1"})",
      R"({"choices":[{"delta":{"audio":{"data":"AAAA","id":"a"}},"index":0}],"id":"c1"})",
      R"({"choices":[{"delta":{"audio":{"data":"BBBBBBBB"}},"index":1}]})",
      R"({"choices":[],"id":null,"usage":{"total_tokens":9}})",
      R"({"choices":[1,"two",[3],{"four":4},null,true,-6,7.5]})",
      R"({"choices":[{"x":1}],"choices":{"y":2},"id":"c2"})",
      R"({"a":{"b":{"c":1}},"a":{"d":2}})",
      R"([{"k":1},{"k":2},{"k":3}])",
      R"([{"k":"long string, longer than the thirty-two bytes read first"}])",
      R"("now only a string")",
      R"({"choices":[{"delta":{"role":"assistant"},"index":0}],"id":"c1"})",
  };
  json held;
  for (const char* a : texts) {
    for (const char* b : texts) {
      ASSERT_TRUE(fast_parse_json_into(a, held)) << a;
      ASSERT_TRUE(fast_parse_json_into(b, held)) << b;
      EXPECT_EQ(held, json::parse(b)) << a << " then " << b;
    }
  }
  // An object with more members than can be tracked is read afresh, and still right.
  json big = json::object();
  // Appended rather than `"k" + std::string`: GCC 12 at -O3 reports a false -Wrestrict there.
  for (int i = 0; i < 100; ++i) big[std::string("k").append(std::to_string(i))] = i;
  ASSERT_TRUE(fast_parse_json_into(big.dump(), held));
  json fewer = big;
  fewer.erase("k7");
  ASSERT_TRUE(fast_parse_json_into(fewer.dump(), held));
  EXPECT_EQ(held, fewer);
}

// Strings with a byte that needs a closer look at every offset around the blocks the scanner
// reads (16, 32 and 128 bytes): the same value as nlohmann's parser, or a decline where it
// refuses.
TEST(FastJson, StringsWithSpecialBytesAtEveryOffset) {
  using namespace std::string_literals;
  const std::string specials[] = {
      "\\\"",  "\\\\", "\\n", "\\u00e9", "\xc3\xa9",    "\xf0\x9f\x98\x80",
      "\x01"s, "\x1f", "\n",  "\xc3",    "\xed\xa0\x80"};
  json held;
  for (const std::string& special : specials) {
    for (std::size_t length : {15u, 16u, 31u, 32u, 33u, 63u, 64u, 127u, 128u, 129u, 300u}) {
      for (std::size_t at = 0; at <= length; ++at) {
        std::string body(length, 'A');
        for (std::size_t i = 0; i < length; ++i) body[i] = "AZaz09+/="[i % 9];
        body.insert(at, special);
        const std::string text = "{\"data\":\"" + body + "\",\"id\":\"x\"}";
        const json reference = json::parse(text, nullptr, false);
        const bool quick = fast_parse_json_into(text, held);
        if (reference.is_discarded()) {
          EXPECT_FALSE(quick) << text;
        } else {
          // Every special here is one nlohmann accepts the fast path also handles.
          ASSERT_TRUE(quick) << text;
          EXPECT_EQ(held, reference) << text;
        }
      }
    }
  }
}

// A JSON text that ends at its line's end: where that is, and how far a decline has looked.
TEST(FastJson, ALineEndsTheText) {
  struct Case {
    std::string text;
    bool ok;
    std::size_t offset;  // the line feed, or a bound on the bytes known to hold none
  } cases[] = {
      {"{\"a\":1}\n\ndata: x", true, 7},
      {"{\"a\":1} \r\t\n", true, 10},
      {"{\"a\":1}\r\r\n", true, 9},
      {"{\"a\":\n1}\n", false, 5},
      {"[1,\n2]\n", false, 3},
      {"\"ab\ncd\"\n", false, 3},
      {"\"ab\\\ncd\"\n", false, 3},
      {"{\"a\":1}", false, 7},
      {"{\"a\":\"unfinished", false, 16},
      {"{\"a\":1} x\n", false, 8},
      {"\xEF\xBB\xBF{}\n", false, 0},
  };
  for (const Case& c : cases) {
    json value;
    const LineParse got = fast_parse_json_line(c.text, value);
    EXPECT_EQ(got.ok, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(got.offset, c.offset) << c.text;
      EXPECT_EQ(value, json::parse(c.text.substr(0, got.offset))) << c.text;
    } else {
      EXPECT_LE(got.offset, c.offset) << c.text;
      EXPECT_EQ(c.text.substr(0, got.offset).find('\n'), std::string::npos) << c.text;
    }
  }
}

}  // namespace
}  // namespace zemta::providers
