/*
 * Turns text into a Url by the state machine of the WHATWG URL Standard, and turns a Url back into
 * text. parse_url decodes the input to code points, strips it and hands it to UrlParser, whose
 * run() moves one pointer over the input while buffer_ gathers the current piece and url_ the
 * finished parts. Host text goes through parse_host_impl, which tells IPv6, opaque, IPv4 and
 * domain forms apart. Pieces are stored already percent-encoded, so the Url accessors mostly join
 * strings. A parser serves for one run, since run() moves url_ out.
 */
#include "text/url.hpp"

#include "shell/ascii.hpp"
#include "shell/serving.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <memory>

namespace zemta::text {
namespace {

// Marks the end of input. decode_utf8 yields nothing above U+10FFFF, so no real character equals
// it. Callers test for it before percent_encode, which would treat it as a character.
constexpr char32_t kEof = 0xFFFFFFFF;

// ---------------------------------------------------------------------------------------------
// Code points

// UTF-8 decoding with replacement as the Encoding Standard does it: one U+FFFD for each
// maximal invalid subsequence, the offending byte then read afresh.
std::u32string decode_utf8(std::string_view in) {
  std::u32string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto lead = static_cast<unsigned char>(in[i++]);
    if (lead < 0x80) {
      out.push_back(lead);
      continue;
    }
    std::size_t needed = 0;
    char32_t cp = 0;
    unsigned char lower = 0x80;
    unsigned char upper = 0xBF;
    // 0xC0 and 0xC1 could start only overlong forms, 0x80 to 0xBF are continuation bytes, and 0xF5
    // upward would pass U+10FFFF; such a lead byte falls to the last branch and gives one U+FFFD.
    if (lead >= 0xC2 && lead <= 0xDF) {
      needed = 1, cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      needed = 2, cp = lead & 0x0F;
      if (lead == 0xE0) lower = 0xA0;  // overlong
      if (lead == 0xED) upper = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      needed = 3, cp = lead & 0x07;
      if (lead == 0xF0) lower = 0x90;  // overlong
      if (lead == 0xF4) upper = 0x8F;  // past U+10FFFF
    } else {
      out.push_back(0xFFFD);
      continue;
    }
    bool complete = true;
    for (; needed > 0; --needed) {
      // The byte is consumed only once it is known to fit. In E2 82 41 the first two bytes fail
      // together at 41 and give one U+FFFD; the outer loop then reads 41 as "A".
      const auto b = i < in.size() ? static_cast<unsigned char>(in[i]) : 0;
      if (i >= in.size() || b < lower || b > upper) {
        complete = false;
        break;
      }
      // The narrowed range binds only the second byte: E0 80 80 fails at its first continuation
      // byte, while E0 A0 80 passes and gives U+0800.
      lower = 0x80;
      upper = 0xBF;
      cp = (cp << 6) | (b & 0x3F);
      ++i;
    }
    out.push_back(complete ? cp : 0xFFFD);
  }
  return out;
}

// Expects a Unicode scalar value, as decode_utf8 yields. Each bound is the first value that needs
// one more byte: U+20AC is below 0x10000 but not below 0x800, so it takes three bytes, E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string encode_utf8(std::u32string_view in) {
  std::string out;
  out.reserve(in.size());
  for (char32_t cp : in) append_utf8(out, cp);
  return out;
}

bool is_ascii_alpha(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char32_t c) {
  return c >= '0' && c <= '9';
}
bool is_ascii_hex(char32_t c) {
  return shell::ascii::hex_digit_value(c) >= 0;
}
using shell::ascii::hex_digit_value;
constexpr auto ascii_lower = shell::ascii::to_lower;

// ---------------------------------------------------------------------------------------------
// Percent-encoding

enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// Anything outside printable ASCII is in each set, so the switch needs to list only printable
// characters. "%" is in none of them, so escapes already in the input are not encoded twice: "%20"
// in a path stays "%20".
bool in_encode_set(char32_t c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    // The apostrophe is what a special scheme's query adds: ?a='b' is stored as a=%27b%27 under
    // http and unchanged under a non-special scheme.
    case EncodeSet::SpecialQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::Path:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '^' ||
             c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '^' ||
             c == '`' || c == '{' || c == '}' || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || c == '[' || c == '\\' || c == ']' || c == '|';
  }
  return false;
}

// Escapes the UTF-8 bytes, not the code point: U+00E9 is C3 A9 and comes out as %C3%A9. The plain
// branch can narrow to char because only 0x20 to 0x7E get past in_encode_set.
void percent_encode(std::string& out, char32_t c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (!in_encode_set(c, set)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  std::string bytes;
  append_utf8(bytes, c);
  for (unsigned char b : bytes) {
    out.push_back('%');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
}

using shell::percent_decode;

// ---------------------------------------------------------------------------------------------
// Schemes

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Expects lower case, which is how the Scheme state stores a scheme. The answer steers much of the
// parser: for a special scheme a backslash counts as a slash, the host is read as a domain or IPv4
// address instead of opaque text, and outside "file" the host may not be empty.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// ---------------------------------------------------------------------------------------------
// Hosts

bool is_forbidden_host_code_point(char32_t c) {
  switch (c) {
    case 0x00:
    case 0x09:
    case 0x0A:
    case 0x0D:
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Applied after parse_host_impl has percent-decoded the host, so a "%" still present makes a
// domain fail. An opaque host is not decoded and may keep its escapes, hence the two separate
// tests.
bool is_forbidden_domain_code_point(char32_t c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Writes the most significant byte first: 0x7F000001 gives 127.0.0.1.
std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift) out.push_back('.');
  }
  return out;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is compressed to "::".
  int compress = -1;
  // Starting at 1 leaves a lone zero piece written as "0", and the strict comparison below keeps
  // the earlier of two equal runs. In 2001:0:0:1:0:0:0:1 the run of three at index 4 beats the run
  // of two at index 1, which gives [2001:0:0:1::1].
  int best = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  using shell::ascii::kHexDigits;
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // The piece before the run has already written one colon, so only a run at index 0 needs
      // both. Eight zero pieces give [::].
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    std::uint16_t v = address[i];
    do {
      piece.insert(piece.begin(), kHexDigits[v & 0xF]);
      v >>= 4;
    } while (v);
    out += piece;
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::u32string_view input) {
  // Pieces are stored from the left as they are read. A "::" takes up one piece_index of its own,
  // so it stands for at least one zero piece: 1:2:3:4:5:6:7::8 fails because piece_index is
  // already 8 when the last piece begins.
  std::array<std::uint16_t, 8> address{};
  int piece_index = 0;
  int compress = -1;
  std::size_t pointer = 0;
  auto at = [&](std::size_t i) { return i < input.size() ? input[i] : kEof; };

  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':') return std::nullopt;
    pointer += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (at(pointer) != kEof) {
    if (piece_index == 8) return std::nullopt;
    if (at(pointer) == ':') {
      if (compress != -1) return std::nullopt;
      ++pointer;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && is_ascii_hex(at(pointer))) {
      value = value * 0x10 + static_cast<unsigned>(hex_digit_value(at(pointer)));
      ++pointer;
      ++length;
    }
    if (at(pointer) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hexadecimal belong to a decimal byte, so the pointer goes back
      // over them. The four bytes fill two pieces, which is why no more than six may be taken by
      // now.
      pointer -= length;
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(pointer) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(pointer) == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return std::nullopt;
          }
        }
        if (!is_ascii_digit(at(pointer))) return std::nullopt;
        while (is_ascii_digit(at(pointer))) {
          const int number = static_cast<int>(at(pointer) - '0');
          // A leading zero may not be followed by another digit: "0" is a valid byte, "01" fails.
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++pointer;
        }
        // Two bytes share one piece. For 1.2 the piece is first 0x0001 and then 0x0001 * 0x100 + 2
        // = 0x0102, so the index moves on only after the second and the fourth byte.
        address[piece_index] =
            static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(pointer) == ':') {
      ++pointer;
      // A single colon at the end, as in "1:", promises a piece that never comes. In "1::" the
      // second colon is still there, so the next round takes it as the compression.
      if (at(pointer) == kEof) return std::nullopt;
    } else if (at(pointer) != kEof) {
      return std::nullopt;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress != -1) {
    // Moves the pieces read after "::" to the end of the address; the zeros they trade places with
    // fill the gap. For ::1 the value was stored at index 1, with compress 1 and piece_index 2, so
    // swaps is 1 and address[7] is exchanged with address[1].
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

// An IPv4 number, clamped at 2^40: anything past 2^32 fails the address anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  // The prefix picks the radix: "0x10" is 16, "010" is 8 and "10" is ten. "0" alone stays decimal,
  // "0x" with no digits after it counts as 0, and "09" fails because 9 is no octal digit.
  int radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char ch : input) {
    const auto c = static_cast<unsigned char>(ch);
    int digit = -1;
    if (radix == 16 && is_ascii_hex(c)) {
      digit = hex_digit_value(c);
    } else if (radix == 10 && is_ascii_digit(c)) {
      digit = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = c - '0';
    }
    if (digit < 0) return std::nullopt;
    // Clamping at each digit keeps the next product near 2^44 at most, so a number of whatever
    // length cannot wrap around to a small value that would pass the range tests in parse_ipv4.
    value =
        std::min<std::uint64_t>(value * static_cast<unsigned>(radix) + static_cast<unsigned>(digit),
                                std::uint64_t{1} << 40);
  }
  return value;
}

// Gives at least one part even for empty input, so callers may use back() on the result. "1.2."
// gives "1", "2" and an empty part. The views point into `input`, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view input) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = input.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(input.substr(start));
      return parts;
    }
    parts.push_back(input.substr(start, dot - start));
    start = dot + 1;
  }
}

bool ends_in_a_number(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) {
        return is_ascii_digit(static_cast<unsigned char>(c));
      }))
    return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills all the bytes that the others leave. For 127.1 there are two numbers, so
  // the last must be below 2^24, and the sum (127 << 24) + 1 is 127.0.0.1. The limit of four parts
  // above keeps the shift from falling below 8.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

struct IdnaDeleter {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// Opened on the first call and shared from then on. A failed opening is remembered as null, and
// domain_to_ascii then refuses each name that needs ICU.
const UIDNA* uts46() {
  static const std::unique_ptr<UIDNA, IdnaDeleter> idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    // CheckHyphens, UseSTD3ASCIIRules and VerifyDnsLength stay off; their errors are masked
    // below since ICU reports hyphen and length problems regardless of options.
    UIDNA* created =
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                        &status);
    return std::unique_ptr<UIDNA, IdnaDeleter>(U_SUCCESS(status) ? created : nullptr);
  }();
  return idna.get();
}

std::optional<std::string> domain_to_ascii(const std::string& domain) {
  std::string result;
  // An ASCII name needs ICU only when a label starts with "xn--" in either case, since that label
  // holds Punycode that has to be decoded and checked. Setting bit 0x20 folds "X" and "N" to lower
  // case for this test.
  const bool ascii = std::all_of(domain.begin(), domain.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  bool has_ace_label = false;
  if (ascii) {
    for (auto label : split_dots(domain)) {
      if (label.size() >= 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' &&
          label[2] == '-' && label[3] == '-') {
        has_ace_label = true;
      }
    }
  }
  if (ascii && !has_ace_label) {
    // Plain ASCII labels map to their lower case under UTS #46 without STD3 rules.
    result = domain;
    for (auto& c : result) c = static_cast<char>(ascii_lower(static_cast<unsigned char>(c)));
  } else {
    const UIDNA* idna = uts46();
    if (!idna) return std::nullopt;
    // The first size is an estimate. On overflow ICU reports the length it needs, which sizes the
    // second attempt; any error on that one, a further overflow included, refuses the name.
    std::string out(domain.size() * 4 + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
      UErrorCode status = U_ZERO_ERROR;
      UIDNAInfo info = UIDNA_INFO_INITIALIZER;
      const int32_t length =
          uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                 out.data(), static_cast<int32_t>(out.size()), &info, &status);
      if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
        out.assign(static_cast<std::size_t>(length) + 1, '\0');
        continue;
      }
      if (U_FAILURE(status)) return std::nullopt;
      constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                    UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                    UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
      if (info.errors & ~kIgnored) return std::nullopt;
      out.resize(static_cast<std::size_t>(length));
      result = std::move(out);
      break;
    }
  }
  if (result.empty()) return std::nullopt;
  // Tested on the mapped name, not on the input, because mapping can bring in forbidden
  // characters: U+FF05, the fullwidth percent sign, becomes "%".
  for (char c : result) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return result;
}

std::optional<Host> parse_host_impl(std::u32string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return std::nullopt;
    // The first character is "[" and the last is "]", so there are at least two of them and size()
    // - 2 cannot wrap.
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return Host{Host::Kind::Ipv6, serialize_ipv6(*address)};
  }
  if (is_opaque) {
    std::string out;
    for (char32_t c : input) {
      if (is_forbidden_host_code_point(c)) return std::nullopt;
      percent_encode(out, c, EncodeSet::C0Control);
    }
    return Host{out.empty() ? Host::Kind::Empty : Host::Kind::Opaque, out};
  }
  // Escapes stand for bytes, so the host goes to UTF-8 before they are resolved and is decoded
  // again afterwards. Bytes that do not form valid UTF-8 come out as U+FFFD, which makes the name
  // non-ASCII and sends it through ICU.
  const std::string domain = encode_utf8(decode_utf8(percent_decode(encode_utf8(input))));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  // Runs on the mapped name, so digits that were written as escapes or in fullwidth form are
  // recognized as an address too.
  if (ends_in_a_number(*ascii)) {
    auto address = parse_ipv4(*ascii);
    if (!address) return std::nullopt;
    return Host{Host::Kind::Ipv4, serialize_ipv4(*address)};
  }
  return Host{Host::Kind::Domain, std::move(*ascii)};
}

// ---------------------------------------------------------------------------------------------
// Paths

bool is_windows_drive_letter(std::u32string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// Input may write the drive as "C|" or "C:". The Path state rewrites the first segment of a file
// path to the colon form, so tests on stored segments look for that form alone.
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

// The letter pair must be a whole segment: "C|/x" passes, "C|x" does not.
bool starts_with_windows_drive_letter(std::u32string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char32_t c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

using shell::ascii::equals_ignoring_case;

// Segments reach these two tests in percent-encoded form, and encoding leaves "%" alone, so a dot
// written as %2e or %2E in the input has to be matched here by its escape.
bool is_single_dot(std::string_view s) {
  return s == "." || equals_ignoring_case(s, "%2e");
}

bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
         equals_ignoring_case(s, "%2e%2e");
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The basic URL parser, without state override (no setters are offered).

class UrlParser {
 public:
  // Keeps a bare pointer to the base, which may be null and otherwise has to outlive run().
  UrlParser(std::u32string input, const Url* base) : input_(std::move(input)), base_(base) {}

  std::optional<Url> run();

 private:
  enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
  };

  char32_t at(std::ptrdiff_t i) const {
    return i >= 0 && static_cast<std::size_t>(i) < input_.size()
               ? input_[static_cast<std::size_t>(i)]
               : kEof;
  }
  // The code points after the pointer.
  std::u32string_view remaining() const {
    const auto start = static_cast<std::size_t>(pointer_ + 1);
    // With the pointer at the end of input, start is size() + 1, where substr would throw.
    return start <= input_.size() ? std::u32string_view(input_).substr(start)
                                  : std::u32string_view();
  }
  // Only for states where path_ holds segments. Once the Scheme state has stored an opaque path,
  // std::get would throw here.
  std::vector<std::string>& path() { return std::get<std::vector<std::string>>(url_.path_); }
  bool special() const { return is_special_scheme(url_.scheme_); }
  void shorten_path() {
    auto& segments = path();
    if (url_.scheme_ == "file" && segments.size() == 1 &&
        is_normalized_windows_drive_letter(segments[0]))
      return;
    if (!segments.empty()) segments.pop_back();
  }
  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }
  // Where the authority's host and port parts end.
  bool ends_authority_part(char32_t c) const {
    return c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\');
  }
  // Parses the buffer as the host and clears it; false when it is not a valid host.
  bool take_host() {
    auto host = parse_host_impl(buffer_, !special());
    if (!host) return false;
    url_.host_ = std::move(*host);
    // The Port and Path states gather their text in the same buffer, so host text left here would
    // end up at the front of theirs.
    buffer_.clear();
    return true;
  }
  void start_query() {
    // Query dereferences the optional, so it must be set before the state changes. An empty query
    // is also not the same as none: "a?" keeps its "?" in href(), though search() is empty for
    // both.
    url_.query_ = "";
    state_ = State::Query;
  }
  void start_fragment() {
    url_.fragment_ = "";
    state_ = State::Fragment;
  }
  // Switch state and let the new state see the current code point again.
  void reconsume(State next) {
    state_ = next;
    // Cancels the increment at the end of the loop in run(). At the end of input it also brings
    // the pointer below size(), without which the loop would stop before the next state has run.
    --pointer_;
  }

  std::u32string input_;
  const Url* base_;
  Url url_;
  State state_ = State::SchemeStart;
  // Signed, because stepping back from the first code point, or starting over in Scheme, leaves it
  // at -1 until the loop adds one.
  std::ptrdiff_t pointer_ = 0;
  std::u32string buffer_;
  bool at_sign_seen_ = false;
  // While set, a ":" belongs to an IPv6 address and does not begin the port.
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
};

std::optional<Url> UrlParser::run() {
  for (;;) {
    const char32_t c = at(pointer_);
    switch (state_) {
      case State::SchemeStart:
        if (is_ascii_alpha(c)) {
          buffer_.push_back(ascii_lower(c));
          state_ = State::Scheme;
        } else {
          reconsume(State::NoScheme);
        }
        break;

      case State::Scheme:
        if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer_.push_back(ascii_lower(c));
        } else if (c == ':') {
          url_.scheme_ = encode_utf8(buffer_);
          buffer_.clear();
          if (url_.scheme_ == "file") {
            state_ = State::File;
          } else if (special() && base_ && base_->scheme_ == url_.scheme_) {
            state_ = State::SpecialRelativeOrAuthority;
          } else if (special()) {
            state_ = State::SpecialAuthoritySlashes;
          } else if (!remaining().empty() && remaining().front() == '/') {
            state_ = State::PathOrAuthority;
            ++pointer_;
          } else {
            url_.path_ = std::string();
            state_ = State::OpaquePath;
          }
        } else {
          buffer_.clear();
          state_ = State::NoScheme;
          // There was no scheme after all, as in "img/a.png", so everything is read again from the
          // first code point. The loop's increment turns -1 into 0.
          pointer_ = -1;
        }
        break;

      case State::NoScheme:
        // An opaque base path has no segments to resolve against, so only a fragment can be added:
        // against mailto:a, "#b" is accepted, while "b" and empty input fail.
        if (!base_ || (base_->has_opaque_path() && c != '#')) return std::nullopt;
        if (base_->has_opaque_path() && c == '#') {
          url_.scheme_ = base_->scheme_;
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          start_fragment();
        } else if (base_->scheme_ != "file") {
          reconsume(State::Relative);
        } else {
          reconsume(State::File);
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && !remaining().empty() && remaining().front() == '/') {
          state_ = State::SpecialAuthorityIgnoreSlashes;
          ++pointer_;
        } else {
          reconsume(State::Relative);
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state_ = State::Authority;
        } else {
          reconsume(State::Path);
        }
        break;

      case State::Relative:
        url_.scheme_ = base_->scheme_;
        if (c == '/' || (special() && c == '\\')) {
          state_ = State::RelativeSlash;
        } else {
          copy_authority_from_base();
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (c == '?') {
            start_query();
          } else if (c == '#') {
            start_fragment();
          } else if (c != kEof) {
            url_.query_.reset();
            shorten_path();
            reconsume(State::Path);
          }
        }
        break;

      case State::RelativeSlash:
        if (special() && (c == '/' || c == '\\')) {
          state_ = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state_ = State::Authority;
        } else {
          // One slash keeps the base's host, port and credentials. Its path is not copied, so the
          // new path is built from the root.
          copy_authority_from_base();
          reconsume(State::Path);
        }
        break;

      case State::SpecialAuthoritySlashes:
        state_ = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && !remaining().empty() && remaining().front() == '/') {
          ++pointer_;
        } else {
          --pointer_;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          reconsume(State::Authority);
        }
        break;

      case State::Authority:
        if (c == '@') {
          // An earlier "@" turns out to be part of the credentials and is put back in encoded
          // form. For user:a@b@h the first "@" stores the password "a", and the second adds
          // "%40b", giving a%40b. password_token_seen_ stays set between the two, so "b" also goes
          // to the password.
          if (at_sign_seen_) buffer_.insert(0, U"%40");
          at_sign_seen_ = true;
          for (char32_t cp : buffer_) {
            // Only the first colon separates name from password; later ones are data and get
            // encoded: u:p:q@h has the password p%3Aq.
            if (cp == ':' && !password_token_seen_) {
              password_token_seen_ = true;
              continue;
            }
            percent_encode(password_token_seen_ ? url_.password_ : url_.username_, cp,
                           EncodeSet::Userinfo);
          }
          buffer_.clear();
        } else if (ends_authority_part(c)) {
          if (at_sign_seen_ && buffer_.empty()) return std::nullopt;
          pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
          buffer_.clear();
          state_ = State::Host;
        } else {
          buffer_.push_back(c);
        }
        break;

      case State::Host:
        if (c == ':' && !inside_brackets_) {
          if (buffer_.empty() || !take_host()) return std::nullopt;
          state_ = State::Port;
        } else if (ends_authority_part(c)) {
          --pointer_;
          if ((special() && buffer_.empty()) || !take_host()) return std::nullopt;
          state_ = State::PathStart;
        } else {
          if (c == '[') inside_brackets_ = true;
          if (c == ']') inside_brackets_ = false;
          buffer_.push_back(c);
        }
        break;

      case State::Port:
        if (is_ascii_digit(c)) {
          buffer_.push_back(c);
        } else if (ends_authority_part(c)) {
          if (!buffer_.empty()) {
            std::uint32_t port = 0;
            for (char32_t d : buffer_) {
              port = port * 10 + (d - '0');
              // Tested after each digit, so the value stays below 655,360 and cannot overflow
              // however many digits follow. Leading zeros do no harm: 00080 is 80.
              if (port > 65535) return std::nullopt;
            }
            const auto value = static_cast<std::uint16_t>(port);
            if (default_port(url_.scheme_) == value) {
              url_.port_.reset();
            } else {
              url_.port_ = value;
            }
            buffer_.clear();
          }
          reconsume(State::PathStart);
        } else {
          return std::nullopt;
        }
        break;

      case State::File:
        url_.scheme_ = "file";
        url_.host_ = Host{};
        if (c == '/' || c == '\\') {
          state_ = State::FileSlash;
        } else if (base_ && base_->scheme_ == "file") {
          url_.host_ = base_->host_;
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (c == '?') {
            start_query();
          } else if (c == '#') {
            start_fragment();
          } else if (c != kEof) {
            url_.query_.reset();
            if (!starts_with_windows_drive_letter(
                    std::u32string_view(input_).substr(static_cast<std::size_t>(pointer_)))) {
              shorten_path();
            } else {
              path().clear();
            }
            reconsume(State::Path);
          }
        } else {
          reconsume(State::Path);
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state_ = State::FileHost;
        } else {
          if (base_ && base_->scheme_ == "file") {
            url_.host_ = base_->host_;
            const auto& base_path = base_->path_segments();
            if (!starts_with_windows_drive_letter(
                    std::u32string_view(input_).substr(static_cast<std::size_t>(pointer_))) &&
                !base_path.empty() && is_normalized_windows_drive_letter(base_path[0])) {
              path().push_back(base_path[0]);
            }
          }
          reconsume(State::Path);
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer_;
          if (is_windows_drive_letter(buffer_)) {
            // The buffer is kept: the path state takes it as the drive letter.
            state_ = State::Path;
          } else if (buffer_.empty()) {
            url_.host_ = Host{};
            state_ = State::PathStart;
          } else {
            auto host = parse_host_impl(buffer_, !special());
            if (!host) return std::nullopt;
            if (host->text == "localhost") host = Host{};
            url_.host_ = std::move(*host);
            buffer_.clear();
            state_ = State::PathStart;
          }
        } else {
          buffer_.push_back(c);
        }
        break;

      case State::PathStart:
        if (special()) {
          state_ = State::Path;
          if (c != '/' && c != '\\') --pointer_;
        } else if (c == '?') {
          start_query();
        } else if (c == '#') {
          start_fragment();
        } else if (c != kEof) {
          state_ = State::Path;
          if (c != '/') --pointer_;
        }
        break;

      case State::Path:
        if (c == kEof || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special() && c == '\\');
          const std::string segment = encode_utf8(buffer_);
          // A dot segment at the end still leaves its slash behind, hence the empty segments:
          // /a/b/.. becomes /a/ and /a/. does too, while /a/../c becomes /c with nothing added for
          // the dots.
          if (is_double_dot(segment)) {
            shorten_path();
            if (!slash) path().emplace_back();
          } else if (is_single_dot(segment) && !slash) {
            path().emplace_back();
          } else if (!is_single_dot(segment)) {
            std::string appended = segment;
            // "|" turns into ":" only in the first segment of a file path; elsewhere "C|" is an
            // ordinary name.
            if (url_.scheme_ == "file" && path().empty() && is_windows_drive_letter(buffer_)) {
              appended[1] = ':';
            }
            path().push_back(std::move(appended));
          }
          buffer_.clear();
          if (c == '?') {
            start_query();
          } else if (c == '#') {
            start_fragment();
          }
        } else {
          std::string encoded;
          percent_encode(encoded, c, EncodeSet::Path);
          // The buffer holds encoded text, all of it ASCII, so encode_utf8 above returns it
          // unchanged and the dot and drive tests see the final form.
          for (unsigned char b : encoded) buffer_.push_back(b);
        }
        break;

      case State::OpaquePath: {
        auto& opaque = std::get<std::string>(url_.path_);
        if (c == '?' || c == '#') {
          // Trailing spaces of an opaque path are dropped when a query or fragment follows.
          while (!opaque.empty() && opaque.back() == ' ') opaque.pop_back();
          if (c == '?') {
            start_query();
          } else {
            start_fragment();
          }
        } else if (c != kEof) {
          percent_encode(opaque, c, EncodeSet::C0Control);
        }
        break;
      }

      case State::Query:
        if (c == '#') {
          start_fragment();
        } else if (c != kEof) {
          // The apostrophe rule depends on the scheme, which is settled by the time a query can
          // start.
          percent_encode(*url_.query_, c, special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
        }
        break;

      case State::Fragment:
        if (c != kEof) percent_encode(*url_.fragment_, c, EncodeSet::Fragment);
        break;
    }
    // Tested after the state has done its work, so that the last state sees kEof and can store
    // what it has gathered. A state that stepped back has left the pointer below size(), so its
    // successor still gets its turn.
    if (pointer_ >= static_cast<std::ptrdiff_t>(input_.size())) break;
    ++pointer_;
  }
  return std::move(url_);
}

// ---------------------------------------------------------------------------------------------
// Url

bool Url::is_special() const {
  return is_special_scheme(scheme_);
}

const std::vector<std::string>& Url::path_segments() const {
  // An opaque path has no segments; the static empty list gives callers a reference that stays
  // valid.
  static const std::vector<std::string> kNone;
  const auto* segments = std::get_if<std::vector<std::string>>(&path_);
  return segments ? *segments : kNone;
}

void Url::append_path_segment(std::string segment) {
  // The segment is stored as given, with no percent-encoding here, so it must arrive encoded. On
  // an opaque path the call changes nothing.
  if (auto* segments = std::get_if<std::vector<std::string>>(&path_)) {
    segments->push_back(std::move(segment));
  }
}

std::string Url::pathname() const {
  if (const auto* opaque = std::get_if<std::string>(&path_)) return *opaque;
  std::string out;
  // Each segment brings its own slash: one empty segment gives "/", no segments give an empty
  // string.
  for (const auto& segment : path_segments()) {
    out.push_back('/');
    out += segment;
  }
  return out;
}

std::string Url::href() const {
  std::string out = scheme_ + ":";
  // A host that is set but empty still writes "//", which is how a file URL gets its three
  // slashes.
  if (host_) {
    out += "//";
    if (has_credentials()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out.push_back('@');
    }
    out += host_->text;
    if (port_) out += ":" + std::to_string(*port_);
  } else if (!has_opaque_path() && path_segments().size() > 1 && path_segments()[0].empty()) {
    // Keeps a path starting with "//" from reading as an authority.
    out += "/.";
  }
  out += pathname();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

std::string Url::origin() const {
  if (scheme_ == "blob") {
    auto inner = parse_url(pathname());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" ||
      scheme_ == "ftp") {
    return scheme_ + "://" + host();
  }
  return "null";
}

std::string Url::protocol() const {
  return scheme_ + ":";
}

std::string Url::host() const {
  if (!host_) return "";
  if (!port_) return host_->text;
  return host_->text + ":" + std::to_string(*port_);
}

std::string Url::hostname() const {
  return host_ ? host_->text : "";
}

std::string Url::port() const {
  return port_ ? std::to_string(*port_) : "";
}

std::string Url::search() const {
  return query_ && !query_->empty() ? "?" + *query_ : std::string();
}

std::string Url::hash() const {
  return fragment_ && !fragment_->empty() ? "#" + *fragment_ : std::string();
}

// ---------------------------------------------------------------------------------------------
// Entry points

std::optional<Url> parse_url(std::string_view input, const Url* base) {
  std::u32string points = decode_utf8(input);
  // Leading and trailing C0 controls and spaces go first, then every tab and newline.
  const auto is_c0_or_space = [](char32_t c) { return c <= 0x20; };
  const auto first = std::find_if_not(points.begin(), points.end(), is_c0_or_space);
  const auto last = std::find_if_not(points.rbegin(), points.rend(), is_c0_or_space).base();
  std::u32string cleaned;
  // When everything is stripped, `first` is the end and `last` the beginning, so a test for
  // inequality would walk past the end. The parser then gets empty input, which still resolves
  // against a base with a non-opaque path.
  if (first < last) {
    cleaned.reserve(static_cast<std::size_t>(last - first));
    for (auto it = first; it != last; ++it) {
      if (*it != 0x09 && *it != 0x0A && *it != 0x0D) cleaned.push_back(*it);
    }
  }
  return UrlParser(std::move(cleaned), base).run();
}

std::optional<Url> parse_url(std::string_view input, std::string_view base) {
  auto parsed_base = parse_url(base);
  // A base that does not parse fails the call even when `input` is a complete URL.
  if (!parsed_base) return std::nullopt;
  // parsed_base stays alive until the call returns, which the parser's bare pointer to it needs.
  return parse_url(input, &*parsed_base);
}

std::optional<Host> parse_host(std::string_view input, bool is_special) {
  // Takes a bare host and strips nothing: "h:80" fails under both settings, because ":" is
  // forbidden outside brackets.
  return parse_host_impl(decode_utf8(input), !is_special);
}

}  // namespace zemta::text
