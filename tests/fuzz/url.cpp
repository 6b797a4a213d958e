// URL parser, on its own and against a base: input before the first line feed is the base,
// the rest the reference (no line feed: the whole input alone). A parsed URL's serialisation
// parses again to the same record, and parsing against a parsed base agrees with parsing
// against its text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "text/url.hpp"

namespace {

using zemta::text::parse_url;
using zemta::text::Url;

void check_serialisation(const Url& url) {
  const std::string href = url.href();
  const auto again = parse_url(href);
  FUZZ_CHECK(again.has_value(), "the serialisation %s does not parse", href.c_str());
  FUZZ_CHECK(again->href() == href, "%s serialises again as %s", href.c_str(),
             again->href().c_str());
  FUZZ_CHECK(href.starts_with(url.protocol()), "%s does not start with its scheme", href.c_str());
  // search() and hash() are empty for an empty query or fragment; the serialisation is not.
  const std::string tail = url.pathname() + (url.query() ? "?" + *url.query() : "") +
                           (url.fragment() ? "#" + *url.fragment() : "");
  FUZZ_CHECK(href.ends_with(tail), "%s does not end with its path, query and fragment",
             href.c_str());
  (void)url.origin();
  (void)url.host();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = text.find('\n');
  if (cut == std::string_view::npos) {
    if (auto url = parse_url(text)) check_serialisation(*url);
    return 0;
  }
  const std::string_view base_text = text.substr(0, cut);
  const std::string_view input = text.substr(cut + 1);
  const auto base = parse_url(base_text);
  const auto by_text = parse_url(input, base_text);
  if (!base) {
    FUZZ_CHECK(!by_text, "a reference resolved against a base that does not parse");
    return 0;
  }
  check_serialisation(*base);
  const auto by_record = parse_url(input, &*base);
  FUZZ_CHECK(by_record.has_value() == by_text.has_value() && (!by_record || *by_record == *by_text),
             "the base as a record and as text give different results");
  if (by_record) check_serialisation(*by_record);
  return 0;
}
