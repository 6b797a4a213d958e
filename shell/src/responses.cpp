/*
 * Turns owned data into GBytes and completes a WebKit custom-scheme request with it, or with an
 * error. A caller wraps its string or vector with bytes_of and passes the result to finish, which
 * uses up that reference; fail_request needs no body.
 */
#include "responses.hpp"

#include <libsoup/soup.h>

namespace shell::impl {

GBytes* bytes_of(std::string data) {
  // Moving the string into a heap object keeps the data at a fixed address until the last GBytes
  // reference is dropped and the callback deletes it.
  auto* owned = new std::string(std::move(data));
  return g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
}
GBytes* bytes_of(std::vector<std::uint8_t> data) {
  auto* owned = new std::vector<std::uint8_t>(std::move(data));
  return g_bytes_new_with_free_func(
      owned->data(), owned->size(),
      [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, owned);
}

void finish(WebKitURISchemeRequest* request, guint status, const char* type, GBytes* body,
            const std::vector<std::pair<const char*, std::string>>& headers) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, type);
  SoupMessageHeaders* soup = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(soup, "Content-Type", type);
  for (const auto& [name, value] : headers) soup_message_headers_append(soup, name, value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, soup);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  // WebKit holds its own references by now, so these are dropped, including the caller's reference
  // to body.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

void fail_request(WebKitURISchemeRequest* request, const std::string& message) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

}  // namespace shell::impl
