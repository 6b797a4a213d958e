/*
 * Finds embedded files by request path, names their content type, unpacks Brotli data, builds
 * Content-Security-Policy text and decides what a window may do. A lookup decodes the path first,
 * then tries ever looser names through one exact search. The two permission checks share a glob
 * matcher: a capability counts only if one of its window patterns fits the label, and when no
 * capability grants the request the answer is no. Nothing here keeps state between calls.
 */
#include "shell/serving.hpp"

#include "shell/ascii.hpp"

#include <algorithm>
#include <array>

#include <brotli/decode.h>
#include <glib.h>

namespace shell {

// Decodes in a single pass, so a decoded percent sign is not decoded again. A broken or cut-off
// escape stays as written: "%2Fa%2" gives "/a%2", since 2 * 16 + 15 is 47, the slash, while the
// last "%2" lacks a digit.
std::string percent_decode(std::string_view text) {
  auto hex = [](char c) { return ascii::hex_digit_value(static_cast<unsigned char>(c)); };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Exact, case-sensitive scan in which the first match wins. The pointer refers to the element
// inside `files`, so it lasts only as long as that element does.
const EmbeddedFile* EmbeddedFiles::find(std::string_view path) const {
  for (const auto& file : files)
    if (file.path == path) return &file;
  return nullptr;
}

const EmbeddedFile* EmbeddedFiles::lookup(std::string_view request_path) const {
  // For "/docs" the order is "/docs", "/docs.html", "/docs/index.html", then "/index.html". An
  // unknown path thus yields the root page, and null comes back only when that page is not
  // embedded either.
  std::string path = percent_decode(request_path);
  if (path.empty() || path == "/") path = "/index.html";
  if (auto* f = find(path)) return f;
  if (auto* f = find(path + ".html")) return f;
  std::string dir = path;
  // Without this, "/docs/" would be looked up as "/docs//index.html".
  if (!dir.empty() && dir.back() == '/') dir.pop_back();
  if (auto* f = find(dir + "/index.html")) return f;
  return find("/index.html");
}

std::string_view content_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kTypes{{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain"},
      {".pdf", "application/pdf"},
  }};
  // Only the last segment is searched for a dot, so "/v1.2/readme" has no extension and gets the
  // octet-stream fallback.
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [suffix, type] : kTypes)
    if (suffix == ext) return type;
  return "application/octet-stream";
}

Result<std::string> brotli_decompress(std::span<const std::uint8_t> compressed) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::unexpected(Error{"cannot create a Brotli decoder"});
  std::string out;
  std::size_t available_in = compressed.size();
  const std::uint8_t* next_in = compressed.data();
  std::array<std::uint8_t, 65536> buffer;
  BrotliDecoderResult result;
  // All input is handed over up front, so only a full output buffer calls for another round. A
  // request for more input ends the loop and counts as a truncated stream below.
  do {
    std::size_t available_out = buffer.size();
    std::uint8_t* next_out = buffer.data();
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    // `available_out` is what the decoder left unused, so the difference is the number of bytes
    // produced this round.
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS)
    return std::unexpected(Error{"embedded file is not a complete Brotli stream"});
  return out;
}

std::string build_csp(const std::vector<CspDirective>& directives,
                      const std::vector<std::string>& extra_script_sources) {
  std::string out;
  for (const auto& directive : directives) {
    if (!out.empty()) out += "; ";
    out += directive.name;
    for (const auto& source : directive.sources) out += " " + source;
    // Extra sources join only a directive with exactly this name. With "default-src 'self'" and
    // "script-src 'self'", an extra 'sha256-x' ends up after the second 'self' alone.
    if (directive.name == "script-src")
      for (const auto& source : extra_script_sources) out += " " + source;
  }
  return out;
}

std::string script_hash_source(std::string_view script) {
  GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(checksum, reinterpret_cast<const guchar*>(script.data()),
                    static_cast<gssize>(script.size()));
  std::array<guint8, 32> digest;
  // Goes in as the buffer's capacity and comes back as the digest's length, which the encoding
  // then uses.
  gsize length = digest.size();
  g_checksum_get_digest(checksum, digest.data(), &length);
  g_checksum_free(checksum);
  gchar* b64 = g_base64_encode(digest.data(), length);
  std::string out = std::string("'sha256-") + b64 + "'";
  g_free(b64);
  return out;
}

bool pattern_matches(std::string_view pattern, std::string_view text) {
  // Iterative glob with backtracking to the last '*'.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // Lets the star match nothing at first and remembers where to resume if that fails.
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Makes the last star swallow one more character and retries. For "a*c" on "abcc", the first
      // c is matched too early with text left over, so `mark` moves on to 3 and the final c
      // completes the match.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up here, so the pattern fits only if nothing but stars was left of it.
  return p == pattern.size();
}

static bool window_matches(const Capability& capability, std::string_view label) {
  return std::any_of(capability.windows.begin(), capability.windows.end(),
                     [&](const std::string& pattern) { return pattern_matches(pattern, label); });
}

// One capability must satisfy all conditions by itself: a window match from one and a permission
// from another do not add up. Operations are compared exactly, without globbing.
bool operation_allowed(const Manifest& manifest, std::string_view operation,
                       std::string_view window_label, bool local_page) {
  for (const auto& capability : manifest.capabilities) {
    if (capability.local_pages_only && !local_page) continue;
    if (!window_matches(capability, window_label)) continue;
    if (std::find(capability.permissions.begin(), capability.permissions.end(), operation) !=
        capability.permissions.end())
      return true;
  }
  return false;
}

bool url_in_opener_scope(const Manifest& manifest, std::string_view window_label,
                         std::string_view url) {
  for (const auto& capability : manifest.capabilities) {
    if (!window_matches(capability, window_label)) continue;
    for (const auto& pattern : capability.opener_scope)
      if (pattern_matches(pattern, url)) return true;
  }
  return false;
}

}  // namespace shell
