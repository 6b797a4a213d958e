#pragma once

// Pure helpers of the page server and the grant, exposed for tests.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/builder.hpp"
#include "shell/error.hpp"

namespace shell {

// Origin the embedded files are served from, and the scheme of the IPC transport.
inline constexpr const char* kAssetScheme = "shell";
inline constexpr const char* kAssetOrigin = "shell://localhost";
inline constexpr const char* kIpcScheme = "shell-ipc";
inline constexpr const char* kIpcEndpoint = "shell-ipc://localhost/";

// %XX sequences decoded; an invalid sequence is kept as it is.
std::string percent_decode(std::string_view text);
// The MIME type a file is served with, from its extension.
std::string_view content_type(std::string_view path);
Result<std::string> brotli_decompress(std::span<const std::uint8_t> compressed);

// The policy as one line: "name src src; name src", with extra hash sources appended to
// script-src.
std::string build_csp(const std::vector<CspDirective>& directives,
                      const std::vector<std::string>& extra_script_sources);
// "'sha256-<base64>'" of a script's text.
std::string script_hash_source(std::string_view script);

// Glob match where '*' stands for any run of characters (including none).
bool pattern_matches(std::string_view pattern, std::string_view text);
// Whether a page in the window `window_label` may call the shell operation `operation`.
bool operation_allowed(const Manifest& manifest, std::string_view operation,
                       std::string_view window_label, bool local_page);
// Whether the opener may open `url` for that window.
bool url_in_opener_scope(const Manifest& manifest, std::string_view window_label,
                         std::string_view url);

}  // namespace shell
