/*
 * Checks how the shell serves its embedded pages and what those pages may do. The first tests
 * cover finding a file by request path, its content type and its decompression. The rest run the
 * real manifest through the page policy, the operation grant and the opener scope, so editing the
 * manifest can break them as well as editing the functions.
 */
#include <array>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "lib/manifest.hpp"
#include "shell/serving.hpp"

namespace {

// Shared content for every table entry, since the lookup tests compare paths only.
const std::array<std::uint8_t, 1> kEmpty{0};

// The entries are built from views of the caller's strings; the tests pass literals, which outlive
// the table.
shell::EmbeddedFiles table(std::initializer_list<std::string_view> paths) {
  shell::EmbeddedFiles files;
  for (auto path : paths) files.files.push_back({path, kEmpty});
  return files;
}

TEST(EmbeddedFiles, LookupOrder) {
  auto files = table({"/index.html", "/about.html", "/docs/index.html", "/assets/app-1a.js",
                      "/a b.txt", "/icon.svg", "/guide", "/guide.html"});
  // The request is percent-decoded first, so "%2d" finds "-". An exact path wins, then the ".html"
  // and "/index.html" forms are tried, and whatever is left gets the root index: "/docs" has no
  // file of its own and yields "/docs/index.html", while "/assets/" has no index and falls back to
  // "/index.html".
  struct Case {
    const char* request;
    const char* served;
  } cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/assets/app-1a.js", "/assets/app-1a.js"},
      {"/icon.svg", "/icon.svg"},
      {"/about", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/guide", "/guide"},  // the exact path wins over its ".html" variant
      {"/a%20b.txt", "/a b.txt"},
      {"/assets/app%2d1a.js", "/assets/app-1a.js"},
      {"/missing.js", "/index.html"},
      {"/assets/", "/index.html"},
      {"/ABOUT", "/index.html"},  // paths are case-sensitive
  };
  for (const auto& c : cases) {
    const shell::EmbeddedFile* found = files.lookup(c.request);
    ASSERT_NE(found, nullptr) << c.request;
    EXPECT_EQ(found->path, c.served) << c.request;
  }
}

// The fallback is itself a search for "/index.html", so a table without one returns null and
// callers must check for it.
TEST(EmbeddedFiles, WithoutAnIndexAnUnknownPathFindsNothing) {
  auto files = table({"/app.js"});
  EXPECT_EQ(files.lookup("/nothing"), nullptr);
  EXPECT_EQ(shell::EmbeddedFiles{}.lookup("/"), nullptr);
}

TEST(EmbeddedFiles, PercentDecodingKeepsMalformedEscapes) {
  // "%2F" becomes a slash, while "%zz" and the cut-off "%4" are copied through unchanged.
  EXPECT_EQ(shell::percent_decode("/a%2Fb%zz%4"), "/a/b%zz%4");
  // Decoding works byte by byte; three escapes make up this one UTF-8 character.
  EXPECT_EQ(shell::percent_decode("%E6%BC%94"), "演");
}

TEST(EmbeddedFiles, ContentTypes) {
  // Only the part after the last dot of the final segment counts, in any letter case: ".tar.gz" is
  // looked up as "gz", and the dot in "/dir.v1/file" belongs to a folder.
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html"},
      {"/assets/index-Anl_DK4_.js", "text/javascript"},
      {"/assets/pdf.worker.min-yatZIOMy.mjs", "text/javascript"},
      {"/assets/index-8-Xfuxie.css", "text/css"},
      {"/icon.svg", "image/svg+xml"},
      {"/icons/32x32.PNG", "image/png"},
      {"/font.woff2", "font/woff2"},
      {"/data.json", "application/json"},
      {"/archive.tar.gz", "application/octet-stream"},
      {"/LICENSE", "application/octet-stream"},
      {"/dir.v1/file", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::content_type(c.path), c.type) << c.path;
}

TEST(EmbeddedFiles, BrotliStreams) {
  // These bytes must stay the Brotli form of the text compared below; change both together.
  const std::uint8_t html[] = {0x1b, 0x17, 0x00, 0xf8, 0x8d, 0x94, 0xa9, 0xeb,
                               0x53, 0xf2, 0xa0, 0xc1, 0x95, 0x4f, 0x5a, 0xa9,
                               0x22, 0x4c, 0x61, 0x90, 0xcc, 0xb0, 0x1e};
  auto text = shell::brotli_decompress(html);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "<!doctype html><p>hi</p>");
  // Truncated or foreign data is an error, not a short file.
  EXPECT_FALSE(shell::brotli_decompress(std::span(html, 12)).has_value());
  // An array, not a string literal, which would add a terminating NUL to the input.
  const std::uint8_t junk[] = {'h', 'e', 'l', 'l', 'o'};
  EXPECT_FALSE(shell::brotli_decompress(junk).has_value());
}

TEST(PagePolicy, IsOneLineInDirectiveOrder) {
  EXPECT_EQ(shell::build_csp(zemta::manifest().csp, {}),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' blob: data:; font-src 'self'; connect-src 'self' shell-ipc:; "
            "worker-src 'self' blob:; media-src 'self' blob:; object-src 'none'; "
            "base-uri 'self'");
}

TEST(PagePolicy, ScriptHashesJoinScriptSrcOnly) {
  std::string policy = shell::build_csp(zemta::manifest().csp, {"'sha256-A'", "'sha256-B'"});
  // The directives on both sides are part of the search text, so it also proves that the hashes
  // come after 'self' and end the directive.
  EXPECT_NE(policy.find("; script-src 'self' 'sha256-A' 'sha256-B'; style-src"), std::string::npos)
      << policy;
  // Searching from style-src onward covers the directives after script-src, where a hash must not
  // appear.
  EXPECT_EQ(policy.find("sha256", policy.find("style-src")), std::string::npos);
  // The digest of the empty text, in the policy's hash-source form.
  EXPECT_EQ(shell::script_hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
}

TEST(Grant, ByOperationWindowAndPage) {
  const auto& manifest = zemta::manifest();
  // Three conditions must hold together: the operation is granted, the window label matches
  // exactly, and the page is local. Each refused row breaks one of them, for example "Main" or
  // "main2" as the label.
  struct Case {
    const char* operation;
    const char* window;
    bool local;
    bool allowed;
  } cases[] = {
      {"event.listen", "main", true, true},
      {"event.listen", "presentation", true, true},
      {"event.unlisten", "presentation", true, true},
      {"opener.open_url", "main", true, true},
      {"window.start_dragging", "main", true, true},
      {"window.toggle_maximize", "presentation", true, true},
      {"app.version", "main", true, true},
      {"event.listen", "main", false, false},         // remote page
      {"event.listen", "automation-1", true, false},  // any other label
      {"event.listen", "Main", true, false},
      {"event.listen", "main2", true, false},
      {"opener.open_path", "main", true, false},  // not granted
      {"save_workspace", "main", true, false},    // application commands are not in the grant
      {"", "main", true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shell::operation_allowed(manifest, c.operation, c.window, c.local), c.allowed)
        << c.operation << " from " << c.window << (c.local ? "" : " (remote)");
}

TEST(Grant, OpenerScope) {
  const auto& manifest = zemta::manifest();
  // The web patterns include "://", so "https:/example.com" with one slash is refused. Any host
  // passes, since only the scheme is restricted.
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://open.feishu.cn/app/cli_x/auth?q=1", true},
      {"http://example.com/", true},
      {"mailto:someone@example.com", true},
      {"tel:+861234", true},
      {"file:///etc/passwd", false},
      {"/etc/passwd", false},
      {"shell://localhost/index.html", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com/", false},
      {"https:/example.com", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shell::url_in_opener_scope(manifest, "main", c.url), c.allowed) << c.url;
  // The scope belongs to the windows of its capability: a URL of a kind allowed for main is
  // refused for another label.
  EXPECT_FALSE(shell::url_in_opener_scope(manifest, "automation-1", "https://example.com/"));
}

TEST(Grant, PatternsBacktrack) {
  // The first star takes "xx" and the second has to stretch over "yybz", past another b, to reach
  // the final c. Without that c every split fails, because the pattern must cover the whole text.
  EXPECT_TRUE(shell::pattern_matches("a*b*c", "axxbyybzc"));
  EXPECT_FALSE(shell::pattern_matches("a*b*c", "axxbyybz"));
  EXPECT_TRUE(shell::pattern_matches("*", ""));
  EXPECT_FALSE(shell::pattern_matches("main", "main "));
}

TEST(Manifest, IdentityAndCapability) {
  const auto& m = zemta::manifest();
  EXPECT_EQ(m.product_name, "Zemta");
  EXPECT_EQ(m.version, "0.2.0");
  EXPECT_EQ(m.identifier, "app.zemta.workbench");
  // ASSERT rather than EXPECT, because the next line indexes the first capability.
  ASSERT_EQ(m.capabilities.size(), 1u);
  const auto& desktop = m.capabilities[0];
  EXPECT_EQ(desktop.identifier, "desktop");
  EXPECT_EQ(desktop.windows, (std::vector<std::string>{"main", "presentation"}));
  EXPECT_TRUE(desktop.local_pages_only);
  EXPECT_EQ(desktop.opener_scope,
            (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
  ASSERT_TRUE(m.window_icon.has_value());
  EXPECT_EQ(m.window_icon->width, 32u);
  EXPECT_EQ(m.window_icon->height, 32u);
  // 32 x 32 pixels at 4 bytes each give 4096.
  EXPECT_EQ(m.window_icon->rgba.size(), 4096u);
  // Transparent corners around an opaque tile.
  EXPECT_EQ(m.window_icon->rgba[3], 0);
  // Alpha is the fourth byte of a pixel, so row 16, column 16 is at (16 * 32 + 16) * 4 + 3 = 2115.
  EXPECT_EQ(m.window_icon->rgba[(16 * 32 + 16) * 4 + 3], 255);
}

}  // namespace
