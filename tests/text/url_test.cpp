// What the service-address checks rely on beyond the conformance data: host spellings
// normalised, empty query and fragment kept apart from absent ones, and path joining.
#include <gtest/gtest.h>

#include "text/url.hpp"

namespace {

using zemta::text::Host;
using zemta::text::parse_host;
using zemta::text::parse_url;

TEST(Url, HostSpellingsNormaliseToOneSerialisation) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://LOCALHOST:8080/v1", "localhost"},
      {"http://LocalHost./", "localhost."},
      {"http://127.1/", "127.0.0.1"},
      {"http://0x7f.0.0.1/", "127.0.0.1"},
      {"http://2130706433/", "127.0.0.1"},
      {"http://0177.0.0.01/", "127.0.0.1"},
      {"http://127.0.0.2/", "127.0.0.2"},
      {"http://[0:0:0:0:0:0:0:1]/", "[::1]"},
      {"http://[::0.0.0.1]/", "[::1]"},
      {"http://[0::]/", "[::]"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "[2001:db8::1:0:0:1]"},
      {"http://%6C%6F%63%61%6C%68%6F%73%74/", "localhost"},
      {"http://\xef\xbd\x8c\xef\xbd\x8f\xef\xbd\x83\xef\xbd\x81\xef\xbd\x8c"
       "\xef\xbd\x88\xef\xbd\x8f\xef\xbd\x93\xef\xbd\x94/",  // full-width letters
       "localhost"},
      {"http://B\xc3\xbc"
       "cher.example/",
       "xn--bcher-kva.example"},
  };
  for (const auto& [input, hostname] : cases) {
    const auto url = parse_url(input);
    ASSERT_TRUE(url) << input;
    EXPECT_EQ(url->hostname(), hostname) << input;
  }
  EXPECT_EQ(parse_url("http://127.1/")->host_record()->kind, Host::Kind::Ipv4);
  EXPECT_EQ(parse_url("http://[::1]/")->host_record()->kind, Host::Kind::Ipv6);
  // The scheme sc is not special, so its host is opaque and keeps its capitals.
  EXPECT_EQ(parse_url("sc://Opaque.Host/")->host_record(),
            (Host{Host::Kind::Opaque, "Opaque.Host"}));
  EXPECT_EQ(parse_host("EXAMPLE.com", true), (Host{Host::Kind::Domain, "example.com"}));
  EXPECT_FALSE(parse_host("exa mple", true));
}

TEST(Url, EmptyQueryAndFragmentArePresentButEmpty) {
  const auto absent = parse_url("https://h/p");
  EXPECT_FALSE(absent->query());
  EXPECT_FALSE(absent->fragment());

  const auto empty = parse_url("https://h/p?#");
  ASSERT_TRUE(empty->query());
  ASSERT_TRUE(empty->fragment());
  EXPECT_EQ(*empty->query(), "");
  // search() is empty for a bare "?" just as it is without one; only query() and href() tell the
  // two apart.
  EXPECT_EQ(empty->search(), "");
  EXPECT_EQ(empty->href(), "https://h/p?#");
}

TEST(Url, CredentialsAndPortsAsParsed) {
  EXPECT_TRUE(parse_url("https://user@h/")->has_credentials());
  EXPECT_TRUE(parse_url("https://:secret@h/")->has_credentials());
  // An "@" with neither name nor password before it counts as no credentials, whereas a password
  // alone is enough.
  EXPECT_FALSE(parse_url("https://@h/")->has_credentials());
  // 443 is the default for https and is dropped, even when written 0443; for http it is kept.
  // 65536 is one past the largest port.
  EXPECT_FALSE(parse_url("https://h:443/")->port_number());
  EXPECT_EQ(parse_url("https://h:0443/")->href(), "https://h/");
  EXPECT_EQ(parse_url("http://h:443/")->port_number(), 443);
  EXPECT_FALSE(parse_url("https://h:65536/"));
}

TEST(Url, AppendedEmptySegmentMakesADirectoryForRelativeJoins) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://api.example.com/v1", "https://api.example.com/v1/chat/completions"},
      {"https://api.example.com", "https://api.example.com/chat/completions"},
      {"https://h/v1/chat/completions", "https://h/v1/chat/completions/chat/completions"},
      {"http://localhost:8080/a/b", "http://localhost:8080/a/b/chat/completions"},
  };
  for (const auto& [address, joined] : cases) {
    auto base = parse_url(address);
    ASSERT_TRUE(base) << address;
    // A relative join replaces the last path segment, so /v1 alone would give /chat/completions.
    // The empty segment turns it into /v1/, which keeps v1. A bare origin already has the path
    // "/", and another segment would double the slash.
    if (!base->pathname().ends_with('/')) base->append_path_segment("");
    const auto url = parse_url("chat/completions", &*base);
    ASSERT_TRUE(url) << address;
    EXPECT_EQ(url->href(), joined);
  }
  auto opaque = parse_url("mailto:x@example.com");
  // A mailto address has an opaque path without segments, so the call must leave it unchanged.
  opaque->append_path_segment("");
  EXPECT_EQ(opaque->href(), "mailto:x@example.com");
}

TEST(Url, RelativeInputNeedsAParsableBase) {
  EXPECT_FALSE(parse_url("/v1"));
  EXPECT_FALSE(parse_url("", ""));
  EXPECT_FALSE(parse_url("/v1", "not a url"));
  // The leading slash replaces the base's whole path, so nothing of /x/y remains.
  EXPECT_EQ(parse_url("/v1", "https://h/x/y")->href(), "https://h/v1");
}

TEST(Url, InvalidUtf8IsReplacedBeforeEncoding) {
  // One U+FFFD (%EF%BF%BD) per maximal invalid subsequence; the byte that breaks a sequence is
  // read again on its own.
  const std::pair<std::string, std::string> cases[] = {
      {"a\xff"
       "b",
       "/a%EF%BF%BDb"},
      {"\xe2\x82"
       "x",
       "/%EF%BF%BDx"},
      {"\xe2\x82", "/%EF%BF%BD"},
      {"\xed\xa0\x80", "/%EF%BF%BD%EF%BF%BD%EF%BF%BD"},               // an encoded surrogate
      {"\xc0\xaf", "/%EF%BF%BD%EF%BF%BD"},                            // an overlong "/"
      {"\xf4\x90\x80\x80", "/%EF%BF%BD%EF%BF%BD%EF%BF%BD%EF%BF%BD"},  // past U+10FFFF
      {"\xe2\x82\xac", "/%E2%82%AC"},
  };
  // E2 82 is the valid start of a longer sequence, so both bytes share one replacement and the x
  // after them survives. ED may not be followed by A0, nor F4 by 90, so there each byte is
  // replaced on its own: three and four replacements.
  for (const auto& [path, pathname] : cases) {
    const auto url = parse_url("https://h/" + path);
    ASSERT_TRUE(url) << pathname;
    EXPECT_EQ(url->pathname(), pathname);
  }
  // In a host the replacement character is not allowed, so the parse fails here instead of
  // encoding it.
  EXPECT_FALSE(parse_url("https://h\xff/"));
}

}  // namespace
