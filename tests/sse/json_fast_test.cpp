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
  for (int i = 0; i < 4000; ++i) {
    const json value = random_value(rng);
    const std::string text = value.dump(i % 3 == 0 ? 2 : -1, ' ', i % 5 == 0);
    auto quick = fast_parse_json(text);
    ASSERT_TRUE(quick) << text;
    EXPECT_EQ(*quick, json::parse(text)) << text;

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

}  // namespace
}  // namespace zemta::providers
