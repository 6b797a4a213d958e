#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zemta::text {

// A parsed host. `text` is the host as a URL serialises it: a lower-case ASCII domain, a
// dotted-decimal IPv4 address, a bracketed compressed IPv6 address, an opaque host (schemes
// other than the special ones) or the empty text.
struct Host {
  enum class Kind { Domain, Ipv4, Ipv6, Opaque, Empty };
  Kind kind = Kind::Empty;
  std::string text;

  friend bool operator==(const Host&, const Host&) = default;
};

// A URL record as the WHATWG URL standard defines it, with the URL API's getters.
class Url {
 public:
  // The URL API's getters, byte for byte what a browser's `URL` object returns.
  std::string href() const;
  std::string origin() const;    // "null" for opaque origins
  std::string protocol() const;  // scheme followed by ":"
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  std::string host() const;      // hostname, and ":port" when a port is set
  std::string hostname() const;  // the serialised host, or empty
  std::string port() const;      // decimal, or empty
  std::string pathname() const;
  std::string search() const;  // "?query", or empty (also for an empty query)
  std::string hash() const;    // "#fragment", or empty (also for an empty fragment)

  // The record itself.
  const std::string& scheme() const { return scheme_; }
  bool is_special() const;
  const std::optional<Host>& host_record() const { return host_; }
  // Never equal to the scheme's default port: the parser drops that one.
  std::optional<std::uint16_t> port_number() const { return port_; }
  bool has_credentials() const { return !username_.empty() || !password_.empty(); }
  bool has_opaque_path() const { return std::holds_alternative<std::string>(path_); }
  // Path segments, already percent-encoded; empty for an opaque path.
  const std::vector<std::string>& path_segments() const;
  // Without the leading "?" / "#"; nullopt when absent, "" when present but empty.
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  // Appends one segment (given already percent-encoded) to a hierarchical path; appending ""
  // gives a path ending in "/". No effect on an opaque path.
  void append_path_segment(std::string segment);

  friend bool operator==(const Url&, const Url&) = default;

 private:
  friend class UrlParser;

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<Host> host_;
  std::optional<std::uint16_t> port_;
  std::variant<std::vector<std::string>, std::string> path_;  // segments, or an opaque path
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// The basic URL parser: `input` (UTF-8) parsed on its own, or as a reference relative to
// `base`. nullopt when the standard reports failure.
std::optional<Url> parse_url(std::string_view input, const Url* base = nullptr);
// Like `new URL(input, base)`: `base` is parsed first and a failure there fails the whole.
std::optional<Url> parse_url(std::string_view input, std::string_view base);

// The host parser on its own (`is_special`: whether the URL's scheme is special).
std::optional<Host> parse_host(std::string_view input, bool is_special);

}  // namespace zemta::text
