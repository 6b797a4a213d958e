/*
 * Pins down which texts parse_uuid accepts and what value it yields. Accepted texts are parsed,
 * then checked through to_string, bytes and set ordering, while refused ones must give a result
 * that tests false. The cases are plain tables, so a new one is just another row.
 */
#include <gtest/gtest.h>

#include <set>

#include "text/uuid.hpp"

namespace {

using zemta::text::parse_uuid;

constexpr const char* kCanonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(Uuid, TheFourTextualFormsInAnyCaseNameOneValue) {
  const char* forms[] = {
      "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "67e5504410b1426f9247bb680e5fe0c8",
      "67E5504410B1426F9247BB680E5FE0C8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "{67E55044-10b1-426F-9247-bb680e5fe0c8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "URN:UUID:67E55044-10B1-426F-9247-BB680E5FE0C8",
      "Urn:Uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
  };
  // A set collapses the spellings only if the type's ordering treats them as equivalent, which
  // matching to_string output alone would not show.
  std::set<zemta::text::Uuid> seen;
  for (const char* text : forms) {
    const auto id = parse_uuid(text);
    // ASSERT leaves the test on failure, so the dereferences below never touch an empty result.
    ASSERT_TRUE(id) << text;
    EXPECT_EQ(id->to_string(), kCanonical) << text;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 1u);
  // Bytes follow text order: the leading pair 67 lands at index 0 and the final pair c8 at index
  // 15.
  EXPECT_EQ(parse_uuid(kCanonical)->bytes()[0], 0x67);
  EXPECT_EQ(parse_uuid(kCanonical)->bytes()[15], 0xc8);
}

// In the third text the version digit is f and the variant digit 0, yet it must parse. Inputs are
// lowercase because to_string is compared with the input itself.
TEST(Uuid, VersionAndVariantBitsAreNotExamined) {
  for (const char* text :
       {"00000000-0000-0000-0000-000000000000", "ffffffff-ffff-ffff-ffff-ffffffffffff",
        "12345678-1234-f234-0234-123456789abc"}) {
    const auto id = parse_uuid(text);
    ASSERT_TRUE(id) << text;
    EXPECT_EQ(id->to_string(), text);
  }
}

TEST(Uuid, RefusesEveryOtherText) {
  const char* cases[] = {
      "",
      " 67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67e55044-10b1-426f-9247-bb680e5fe0c8 ",
      "67e55044-10b1-426f-9247-bb680e5fe0c",     // one digit short
      "67e55044-10b1-426f-9247-bb680e5fe0c8a",   // one digit long
      "67e55044-10b1-426f-9247-bb680e5fe0cg",    // not hex
      "67e5504-410b1-426f-9247-bb680e5fe0c8",    // hyphen moved
      "67e55044+10b1-426f-9247-bb680e5fe0c8",    // wrong separator
      "67e55044-10b1426f-9247-bb680e5fe0c8-",    // hyphens in the wrong places
      "67e5504410b1426f9247bb680e5fe0c",         // 31 digits
      "{67e5504410b1426f9247bb680e5fe0c8}",      // braces around the simple form
      "{67e55044-10b1-426f-9247-bb680e5fe0c8",   // open brace only
      "(67e55044-10b1-426f-9247-bb680e5fe0c8)",  // other brackets
      "urn:uuid:67e5504410b1426f9247bb680e5fe0c8",
      "urn:uuid:{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "urn-uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "+7e55044-10b1-426f-9247-bb680e5fe0c8",
      "67e55044-10b1-426f-9247-bb680e5fe0\xc3\xa9",  // non-ASCII digit
  };
  // The quotes in the message make the empty text and stray spaces visible.
  for (const char* text : cases) EXPECT_FALSE(parse_uuid(text)) << '"' << text << '"';
}

}  // namespace
