// The page server: embedded files, decompressed on request, HTML with its page policy.

#include <string>
#include <vector>

#include "app_impl.hpp"
#include "responses.hpp"

namespace shell::impl {

// Serves one page request from the embedded files. A path with no file, or a file that does not
// decompress, fails the request.
void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<AppImpl*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const EmbeddedFile* file = app->assets.lookup(path ? path : "");
  if (!file) return fail_request(request, "no embedded file for this path");
  auto content = brotli_decompress(file->compressed);
  if (!content) return fail_request(request, content.error().message);
  std::string_view type = content_type(file->path);
  std::vector<std::pair<const char*, std::string>> headers;
  if (type == "text/html") {
    std::string policy = app->csp;
    auto extra = app->assets.file_script_hashes.find(file->path);
    if (extra != app->assets.file_script_hashes.end()) {
      std::vector<std::string> hashes;
      // The policy built at startup covers only the page scripts. A file with script hashes of its
      // own gets a fresh one with both sets, since the page scripts have to stay allowed there
      // too.
      for (const auto& script : app->page_scripts) hashes.push_back(script_hash_source(script));
      hashes.insert(hashes.end(), extra->second.begin(), extra->second.end());
      policy = build_csp(app->manifest.csp, hashes);
    }
    headers.emplace_back("Content-Security-Policy", policy);
  }
  // The type is a string view, which need not end in a null character, so it is copied before
  // `c_str`.
  finish(request, 200, std::string(type).c_str(), bytes_of(std::move(*content)), headers);
}

}  // namespace shell::impl
