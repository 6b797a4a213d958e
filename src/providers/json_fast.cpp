#include "providers/json_fast.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>

#include <unicode/utf8.h>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace zemta::providers {

namespace {

using nlohmann::json;

constexpr int kMaxDepth = 256;

// True when any of the eight bytes is '"', '\\', below 0x20 or at least 0x80.
inline bool has_special(std::uint64_t v) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t high = 0x8080808080808080ULL;
  const std::uint64_t quote = v ^ (ones * '"');
  const std::uint64_t backslash = v ^ (ones * '\\');
  const std::uint64_t zero_quote = (quote - ones) & ~quote;
  const std::uint64_t zero_backslash = (backslash - ones) & ~backslash;
  const std::uint64_t control = (v - ones * 0x20) & ~v;
  return ((zero_quote | zero_backslash | control) & high) != 0 || (v & high) != 0;
}

// Copies the bytes of `src` up to the first one that is '"', '\\', below 0x20 or at least 0x80
// (or all `n` of them) to `dst`, which has room for `n`; gives how many were copied.
std::size_t copy_run_plain(const char* src, std::size_t n, char* dst) {
  std::size_t i = 0;
  for (; n - i >= 8; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, src + i, 8);
    if (has_special(v)) break;
    std::memcpy(dst + i, &v, 8);
  }
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(src[i]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
    dst[i] = src[i];
  }
  return i;
}

#if defined(__SSE2__)
// A signed compare flags the bytes below 0x20 and those of 0x80 and above together.
std::size_t copy_run_sse2(const char* src, std::size_t n, char* dst) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  std::size_t i = 0;
  for (; n - i >= 16; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), v);
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmplt_epi8(v, space));
    if (const int mask = _mm_movemask_epi8(special); mask != 0) {
      return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
  }
  return i + copy_run_plain(src + i, n - i, dst + i);
}

// The same, 32 bytes at a time, for processors that have AVX2 (chosen once at start).
__attribute__((target("avx2"))) std::size_t copy_run_avx2(const char* src, std::size_t n,
                                                          char* dst) {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i space = _mm256_set1_epi8(0x20);
  std::size_t i = 0;
  for (; n - i >= 64; i += 64) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 32));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), a);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i + 32), b);
    const __m256i sa = _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpeq_epi8(a, quote), _mm256_cmpeq_epi8(a, backslash)),
        _mm256_cmpgt_epi8(space, a));
    const __m256i sb = _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpeq_epi8(b, quote), _mm256_cmpeq_epi8(b, backslash)),
        _mm256_cmpgt_epi8(space, b));
    if (!_mm256_testz_si256(_mm256_or_si256(sa, sb), _mm256_or_si256(sa, sb))) {
      const auto low = static_cast<std::uint32_t>(_mm256_movemask_epi8(sa));
      const auto high = static_cast<std::uint32_t>(_mm256_movemask_epi8(sb));
      const std::uint64_t mask = low | (std::uint64_t{high} << 32);
      return i + static_cast<std::size_t>(__builtin_ctzll(mask));
    }
  }
  for (; n - i >= 32; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), v);
    const __m256i special = _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, backslash)),
        _mm256_cmpgt_epi8(space, v));
    if (const auto mask = static_cast<unsigned>(_mm256_movemask_epi8(special)); mask != 0) {
      return i + static_cast<std::size_t>(__builtin_ctz(mask));
    }
  }
  return i + copy_run_sse2(src + i, n - i, dst + i);
}

// And 128 bytes at a time where AVX-512 with byte operations is present.
__attribute__((target("avx512f,avx512bw"))) std::size_t copy_run_avx512(const char* src,
                                                                        std::size_t n, char* dst) {
  const __m512i quote = _mm512_set1_epi8('"');
  const __m512i backslash = _mm512_set1_epi8('\\');
  const __m512i space = _mm512_set1_epi8(0x20);
  std::size_t i = 0;
  for (; n - i >= 128; i += 128) {
    const __m512i a = _mm512_loadu_si512(src + i);
    const __m512i b = _mm512_loadu_si512(src + i + 64);
    _mm512_storeu_si512(dst + i, a);
    _mm512_storeu_si512(dst + i + 64, b);
    const __mmask64 sa = _mm512_cmpeq_epi8_mask(a, quote) | _mm512_cmpeq_epi8_mask(a, backslash) |
                         _mm512_cmplt_epi8_mask(a, space);
    const __mmask64 sb = _mm512_cmpeq_epi8_mask(b, quote) | _mm512_cmpeq_epi8_mask(b, backslash) |
                         _mm512_cmplt_epi8_mask(b, space);
    if ((sa | sb) != 0) {
      return i + static_cast<std::size_t>(sa != 0 ? __builtin_ctzll(sa) : 64 + __builtin_ctzll(sb));
    }
  }
  return i + copy_run_avx2(src + i, n - i, dst + i);
}

using CopyRun = std::size_t (*)(const char*, std::size_t, char*);
CopyRun pick_copy_run() {
  __builtin_cpu_init();  // this may run before the compiler's own start-up detection
  if (__builtin_cpu_supports("avx512bw")) return copy_run_avx512;
  if (__builtin_cpu_supports("avx2")) return copy_run_avx2;
  return copy_run_sse2;
}
const CopyRun copy_run = pick_copy_run();
#else
constexpr auto copy_run = copy_run_plain;
#endif

// Where a member list keeps the members of the value read before (see parse_object).
struct Prior {
  json::object_t::iterator member;
  bool named;
};
constexpr std::size_t kPriorCapacity = 64;

// Reads into an existing value. Its invariant for line mode: the read position never passes a
// byte that was not examined, and every examined byte it passes is not a line feed.
class Reader {
 public:
  Reader(std::string_view text, bool line)
      : p_(text.data()), begin_(text.data()), end_(text.data() + text.size()), line_(line) {}

  bool document(json& out) {
    // A byte-order mark is nlohmann's own business.
    if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) return false;
    skip_space();
    if (!parse_value(out, 0)) return false;
    skip_space();
    if (line_) return p_ != end_ && *p_ == '\n';
    return p_ == end_;
  }

  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }

 private:
  void skip_space() {
    // Most tokens follow one another directly: one compare settles that.
    while (p_ != end_ && static_cast<unsigned char>(*p_) <= ' ' &&
           (*p_ == ' ' || *p_ == '\r' || *p_ == '\t' || (*p_ == '\n' && !line_))) {
      ++p_;
    }
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  // Stores a scalar. get_ptr<std::int64_t*> also answers for an unsigned value (and the reverse),
  // so writing through it would keep the old kind: assigning sets the kind with the value.
  template <class T>
  static void set(json& out, T v) {
    out = v;
  }

  // The first byte at or after `q`, at most `limit` bytes on, that is '"', '\\', below 0x20 or
  // at least 0x80 (or q + limit when there is none); for keys and other short strings.
  const char* scan_short(const char* q, std::size_t limit) const {
    const char* stop = q + std::min<std::size_t>(limit, static_cast<std::size_t>(end_ - q));
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    for (; stop - q >= 16; q += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
      const __m128i special =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                       _mm_cmplt_epi8(v, space));
      if (const int mask = _mm_movemask_epi8(special); mask != 0) {
        return q + __builtin_ctz(static_cast<unsigned>(mask));
      }
    }
#endif
    for (; q != stop; ++q) {
      const auto c = static_cast<unsigned char>(*q);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
    }
    return q;
  }

  // Member names are short: compared here rather than through a library call.
  static bool same(const std::string& name, std::string_view key) {
    if (name.size() != key.size()) return false;
    for (std::size_t i = 0; i < key.size(); ++i) {
      if (name[i] != key[i]) return false;
    }
    return true;
  }

  // A member name: a view of the input when it holds nothing to decode, else decoded in key_.
  bool parse_key(std::string_view& key) {
    const char* q = scan_short(p_ + 1, 256);
    if (q != end_ && *q == '"') {
      key = std::string_view(p_ + 1, static_cast<std::size_t>(q - p_ - 1));
      p_ = q + 1;
      return true;
    }
    key_.clear();
    if (!parse_string(key_)) return false;
    key = key_;
    return true;
  }

  bool parse_value(json& out, int depth) {
    if (p_ == end_ || depth > kMaxDepth) return false;
    switch (*p_) {
      case '{':
        return parse_object(out, depth);
      case '[':
        return parse_array(out, depth);
      case '"': {
        if (!out.is_string()) out = json::value_t::string;
        auto& s = *out.get_ptr<json::string_t*>();
        s.clear();
        return parse_string(s);
      }
      case 't':
        set(out, true);
        return literal("true");
      case 'f':
        set(out, false);
        return literal("false");
      case 'n':
        if (!out.is_null()) out = nullptr;
        return literal("null");
      default:
        return parse_number(out);
    }
  }

  // The members of the value held before are read again in place when the text names them, and
  // dropped at the end when it does not.
  bool parse_object(json& out, int depth) {
    ++p_;
    if (!out.is_object()) out = json::value_t::object;
    auto& members = *out.get_ptr<json::object_t*>();
    const std::size_t base = prior_size_;
    if (members.size() > kPriorCapacity - base) members.clear();
    for (auto it = members.begin(); it != members.end(); ++it) prior_[prior_size_++] = {it, false};
    std::size_t cursor = 0;
    skip_space();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return finish_object(members, base);
    }
    while (true) {
      skip_space();
      if (p_ == end_ || *p_ != '"') return false;
      std::string_view key;
      if (!parse_key(key)) return false;
      skip_space();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skip_space();
      // Events name their members in the same order each time: look for the key first among
      // the earlier members, from the one after the latest found.
      auto it = members.end();
      for (std::size_t n = 0, count = prior_size_ - base; n < count; ++n) {
        Prior& prior = prior_[base + cursor];
        if (++cursor == count) cursor = 0;
        if (same(prior.member->first, key)) {
          prior.named = true;
          it = prior.member;
          break;
        }
      }
      if (it == members.end()) {
        it = members.lower_bound(key);
        if (it == members.end() || std::string_view(it->first) != key) {
          it = members.emplace_hint(it, std::string(key), nullptr);
        }
      }
      // A repeated key is read again into the same member, so its last value stands.
      if (!parse_value(it->second, depth + 1)) return false;
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != '}') return false;
      ++p_;
      return finish_object(members, base);
    }
  }

  bool finish_object(json::object_t& members, std::size_t base) {
    for (std::size_t i = base; i < prior_size_; ++i) {
      if (!prior_[i].named) members.erase(prior_[i].member);
    }
    prior_size_ = base;
    return true;
  }

  bool parse_array(json& out, int depth) {
    ++p_;
    if (!out.is_array()) out = json::value_t::array;
    auto& elements = *out.get_ptr<json::array_t*>();
    std::size_t count = 0;
    skip_space();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      elements.clear();
      return true;
    }
    while (true) {
      skip_space();
      if (count == elements.size()) elements.emplace_back();
      if (!parse_value(elements[count], depth + 1)) return false;
      ++count;
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != ']') return false;
      ++p_;
      elements.erase(elements.begin() + static_cast<std::ptrdiff_t>(count), elements.end());
      return true;
    }
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool read_hex4(std::uint32_t& v) {
    if (end_ - p_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hex(p_[i]);
      if (h < 0) return false;
      v = v * 16 + static_cast<std::uint32_t>(h);
    }
    p_ += 4;
    return true;
  }

  static void append_utf8(std::string& out, std::uint32_t c) {
    char buffer[4];
    std::int32_t n = 0;
    UBool error = false;
    U8_APPEND(reinterpret_cast<std::uint8_t*>(buffer), n, 4, static_cast<UChar32>(c), error);
    (void)error;
    out.append(buffer, static_cast<std::size_t>(n));
  }

  // Appends the plain bytes at p_ to `out`, up to the next byte that needs a closer look. A
  // short run goes through a small buffer (keys and ids stay in the string's own storage); a
  // long one is copied straight into `out` as it is scanned.
  void copy_plain(std::string& out) {
    constexpr std::size_t kShort = 32;
    const char* q = scan_short(p_, kShort);
    out.append(p_, static_cast<std::size_t>(q - p_));
    const bool more = q - p_ == kShort;
    p_ = q;
    if (!more) return;
    while (p_ != end_) {
      const auto left = static_cast<std::size_t>(end_ - p_);
      const std::size_t room = out.capacity() - out.size();
      const std::size_t step =
          std::min(left, room >= kShort ? room : std::max<std::size_t>(out.size(), 4096));
      // The size handed to the callback may exceed the one asked for (g++ 12), so the old size
      // is kept here.
      const std::size_t size = out.size();
      std::size_t taken = 0;
      out.resize_and_overwrite(size + step, [&](char* buffer, std::size_t) {
        taken = copy_run(p_, step, buffer + size);
        return size + taken;
      });
      p_ += taken;
      if (taken < step) return;
    }
  }

  bool parse_string(std::string& out) {
    ++p_;  // opening quote
    while (true) {
      copy_plain(out);
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        // One well-formed UTF-8 sequence, copied as it is.
        const auto* s = reinterpret_cast<const std::uint8_t*>(p_);
        const auto length = static_cast<std::int32_t>(std::min<std::ptrdiff_t>(end_ - p_, 4));
        std::int32_t i = 0;
        UChar32 scalar = 0;
        U8_NEXT(s, i, length, scalar);
        if (scalar < 0) return false;
        out.append(p_, static_cast<std::size_t>(i));
        p_ += i;
        continue;
      }
      // An escape; the position moves past it only once it is known to be one.
      if (end_ - p_ < 2) return false;
      switch (p_[1]) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          p_ += 2;
          std::uint32_t unit = 0;
          if (!read_hex4(unit)) return false;
          if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            std::uint32_t low = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!read_hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, unit);
          continue;
        }
        default:
          return false;
      }
      p_ += 2;
    }
  }

  bool parse_number(json& out) {
    const char* start = p_;
    bool integer = true;
    if (p_ != end_ && *p_ == '-') ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return false;
    }
    if (p_ != end_ && *p_ == '.') {
      integer = false;
      ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (integer) {
      if (*start == '-') {
        std::int64_t v = 0;
        const auto r = std::from_chars(start, p_, v);
        if (r.ec != std::errc() || r.ptr != p_) return false;  // too large: left to nlohmann
        set(out, v);
      } else {
        std::uint64_t v = 0;
        const auto r = std::from_chars(start, p_, v);
        if (r.ec != std::errc() || r.ptr != p_) return false;
        set(out, v);
      }
      return true;
    }
    double v = 0;
    const auto r = std::from_chars(start, p_, v);
    if (r.ec != std::errc() || r.ptr != p_) return false;  // out of range: left to nlohmann
    set(out, v);
    return true;
  }

  const char* p_;
  const char* begin_;
  const char* end_;
  const bool line_;
  std::string key_;
  Prior prior_[kPriorCapacity];
  std::size_t prior_size_ = 0;
};

}  // namespace

bool fast_parse_json_into(std::string_view text, json& out) {
  return Reader(text, false).document(out);
}

LineParse fast_parse_json_line(std::string_view text, json& out) {
  Reader reader(text, true);
  const bool ok = reader.document(out);
  return {ok, reader.offset()};
}

std::optional<json> fast_parse_json(std::string_view text) {
  json value;
  if (!fast_parse_json_into(text, value)) return std::nullopt;
  return value;
}

}  // namespace zemta::providers
