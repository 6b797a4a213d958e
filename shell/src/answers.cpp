#include "answers.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "page_functions.hpp"
#include "responses.hpp"

namespace shell::impl {
namespace {

// A custom-scheme response body reaches the page in 8 KiB pieces, one main-loop turn each,
// which makes large binary answers slow. They reach the page as Base64 texts handed to a page
// function instead, and the response carries only the token the page collects them by.
std::uint64_t next_bytes_token = 0;

}  // namespace

void answer(WebKitURISchemeRequest* request, Reply reply, WindowImpl* window) {
  if (reply.kind == Reply::Kind::Bytes && window && !window->closed) {
    std::uint64_t token = ++next_bytes_token;
    // Handed over as function arguments, so the engine does not parse a huge literal, and in
    // parts: the engine takes many moderate texts much faster than one huge one.
    constexpr std::size_t kPart = 6u << 20;
    const std::size_t size = reply.bytes.size();
    for (std::size_t offset = 0; offset == 0 || offset < size; offset += kPart) {
      std::size_t n = std::min(kPart, size - offset);
      gchar* encoded = g_base64_encode(reply.bytes.data() + offset, n);
      GVariantDict args;
      g_variant_dict_init(&args, nullptr);
      g_variant_dict_insert_value(&args, "token", g_variant_new_uint64(token));
      g_variant_dict_insert_value(&args, "data", g_variant_new_take_string(encoded));
      g_variant_dict_insert_value(&args, "offset", g_variant_new_uint64(offset));
      g_variant_dict_insert_value(&args, "size", g_variant_new_uint64(size));
      static const std::string kBody =
          page_functions::call_if_present(page_functions::kBytes, "token, data, offset, size") +
          ";";
      webkit_web_view_call_async_javascript_function(window->view, kBody.c_str(), -1,
                                                     g_variant_dict_end(&args), nullptr, nullptr,
                                                     nullptr, nullptr, nullptr);
      if (size == 0) break;
    }
    reply = Reply::json(std::to_string(token));
    std::vector<std::pair<const char*, std::string>> headers{
        {"Access-Control-Allow-Origin", kAssetOrigin}, {"Cache-Control", "no-store"}};
    finish(request, 200, "application/x-shell-bytes", bytes_of(std::move(reply.text)), headers);
    return;
  }
  std::vector<std::pair<const char*, std::string>> headers{
      {"Access-Control-Allow-Origin", kAssetOrigin}, {"Cache-Control", "no-store"}};
  switch (reply.kind) {
    case Reply::Kind::Json:
      finish(request, 200, "application/json",
             bytes_of(reply.text.empty() ? std::string("null") : std::move(reply.text)), headers);
      break;
    case Reply::Kind::Bytes:
      finish(request, 200, "application/octet-stream", bytes_of(std::move(reply.bytes)), headers);
      break;
    case Reply::Kind::Error:
      finish(request, 400, "text/plain", bytes_of(std::move(reply.text)), headers);
      break;
  }
}

}  // namespace shell::impl
