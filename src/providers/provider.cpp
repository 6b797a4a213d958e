/*
 * Carries one model-service call from saved settings to a response, and turns each failure into
 * one of the program's own messages. A caller goes through create, then request, then send. A 2xx
 * response comes back unread, to be drained by collect_bytes or read_bytes and, for JSON, searched
 * by extract_text. For another status, send reads a bounded body, reduces it to a fixed code with
 * safe_error_code and writes one diagnostic line. Providers share a single mutex, which keeps
 * their lines on standard error apart.
 */
#include "providers/provider.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "shell/ascii.hpp"
#include "text/unicode.hpp"

namespace zemta::providers {

AppError invalid(std::string_view message) {
  return AppError::invalid(std::string(message));
}

std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The first failed check decides the error. The model is tested for blankness but stored as it
// came, so " m " passes with its spaces and whoever builds a request body has to trim it.
Result<Provider> Provider::create(ConnectionConfig config, std::string api_key,
                                  net::Timeouts timeouts) {
  auto endpoint = validated_endpoint(text::trim(config.url));
  if (!endpoint) return fail(endpoint.error());
  auto protocol = config.protocol();
  if (!protocol) return fail(protocol.error());
  if (text::is_blank(config.model)) return fail(invalid("请填写模型 ID"));
  auto client = net::Client::create(timeouts);
  if (!client) return fail(invalid("无法初始化网络连接"));
  // The protocol was read out earlier because config is moved from here.
  return Provider{std::move(*endpoint), std::move(config), std::move(api_key), std::move(*client),
                  *protocol};
}

Result<net::Request> Provider::request() const {
  // Resolved as a relative reference, so the endpoint's trailing "/" matters: base path /v1/ with
  // a/b gives /v1/a/b, while /v1 would lose its last segment and give /a/b.
  auto url = text::parse_url(protocol_path(protocol), &endpoint);
  if (!url) return fail(invalid("服务地址无效"));
  net::Request request("POST", url->href());
  request.bearer(api_key);
  return request;
}

namespace {

// The order is the rule: 401 and 403 win over any code, and the two model codes win over the
// remaining statuses. A 404 with model_not_found therefore speaks of the model, and a 404 without
// it speaks of the route.
std::string_view status_message(long status, std::string_view code) {
  if (status == 401) return "鉴权失败，请检查 API Key";
  if (status == 403) return "无权使用该接口或模型";
  if (code == "model_access_denied") return "无权使用该接口或模型";
  if (code == "model_not_found") return "模型不存在或当前凭据无权访问";
  if (status == 400) return "服务拒绝参数，请检查模型、音色、音频格式和协议";
  if (status == 404 || status == 405) return "路由不存在或请求方法不支持，请核对基础地址与协议";
  if (status == 415 || status == 422) return "服务拒绝参数，请检查模型、音色、音频格式和协议";
  if (status == 429) return "服务限流或额度不足";
  if (status >= 500 && status <= 599) return "服务端处理失败";
  return "服务返回错误";
}

std::string replace_all(std::string text, std::string_view needle, std::string_view with) {
  // An empty needle matches at every position without moving `from` forward, so the loop below
  // would not end. With an empty API key the text passes through unchanged.
  if (needle.empty()) return text;
  std::string out;
  std::size_t from = 0;
  // The search goes on behind each match in the original text, so inserted text is not searched
  // again: "aaa" with needle "aa" becomes the replacement followed by "a".
  for (std::size_t at; (at = text.find(needle, from)) != std::string::npos;
       from = at + needle.size()) {
    out.append(text, from, at - from);
    out.append(with);
  }
  out.append(text, from);
  return out;
}

// Key replaced first, then the cut, then control characters removed.
std::string diagnostic_field(std::string text, std::string_view api_key, std::size_t max_chars) {
  // Cutting first could split a key at the boundary and leave a part of it that no longer matches.
  text = replace_all(std::move(text), api_key, "[redacted]");
  const std::string_view cut = text::cut_scalars(text, max_chars);
  std::string out;
  out.reserve(cut.size());
  // next_scalar moves pos past the scalar it returns, so the bytes from `at` to pos are that
  // scalar as it was written. Dropped control characters still count towards max_chars.
  for (std::size_t pos = 0; pos < cut.size();) {
    const std::size_t at = pos;
    const char32_t c = text::next_scalar(cut, pos);
    if (!text::is_control(c)) out.append(cut.substr(at, pos - at));
  }
  return out;
}

// A function-local static is initialised once even when several threads arrive together, and every
// provider gets the same mutex.
std::mutex& stderr_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

std::string quote_debug(std::string_view text) {
  using shell::ascii::kHexDigits;
  std::string out = "\"";
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    const char32_t c = text::next_scalar(text, pos);
    // Each `continue` belongs to the for loop and goes to the next scalar; only the default case
    // reaches the code below the switch.
    switch (c) {
      case U'"':
        out += "\\\"";
        continue;
      case U'\\':
        out += "\\\\";
        continue;
      case U'\t':
        out += "\\t";
        continue;
      case U'\r':
        out += "\\r";
        continue;
      case U'\n':
        out += "\\n";
        continue;
      case U'\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    // A combining mark is escaped even when printable, since it would otherwise attach itself to
    // the character before it, be that the opening quote.
    if (!text::is_grapheme_extend(c) && text::is_printable(c)) {
      out.append(text.substr(at, pos - at));
      continue;
    }
    std::string hex;
    for (char32_t v = c; v != 0 || hex.empty(); v >>= 4)
      hex.insert(hex.begin(), kHexDigits[v & 0xF]);
    out += "\\u{" + hex + "}";
  }
  out += '"';
  return out;
}

// Path and model come from the configuration, so the key is masked and the length bounded before
// quoting. The body is only quoted, which is why send passes a classified code and not the raw
// answer.
std::string Provider::diagnostic_line(std::optional<std::uint16_t> status,
                                      std::string_view body) const {
  const std::string path = endpoint.pathname() + std::string(protocol_path(protocol));
  std::string line = "model_service protocol=";
  line += protocol_variant(protocol);
  line += " path=" + quote_debug(diagnostic_field(path, api_key, 256));
  line += " model=" + quote_debug(diagnostic_field(config.model, api_key, 128));
  line += " status=";
  // A 404 is written as status=Some(404); a call that got no answer at all has status=None.
  line += status ? "Some(" + std::to_string(*status) + ")" : std::string("None");
  line += " body=" + quote_debug(body);
  line += '\n';
  return line;
}

void Provider::diagnostic(std::optional<std::uint16_t> status, std::string_view body) const {
  const std::string line = diagnostic_line(status, body);
  // Held over the whole loop: write may take only part of the line, and another thread's line
  // could otherwise land between the parts.
  std::lock_guard lock(stderr_mutex());
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the line is lost; the call goes on
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

AppError Provider::stream_failure(AppError error) const {
  if (client.cancel().cancelled()) return error;  // an abandoned call reports nothing
  // The status is fixed at 200 because the exact 2xx code is not carried this far.
  diagnostic(200, error.kind() == AppError::Kind::Invalid
                      ? std::string_view(error.detail())
                      : std::string_view("stream_delivery_failed"));
  return error;
}

Result<net::Response> Provider::send(net::Request request) const {
  auto started = net::Response::start(client, std::move(request));
  if (!started) {
    if (started.error().kind == net::TransportError::Kind::Cancelled) {
      // An abandoned call reports nothing.
      return fail(invalid("请求已取消"));
    }
    const std::string_view message = started.error().kind == net::TransportError::Kind::Timeout
                                         ? "服务请求超时"
                                         : "无法连接服务，请检查网络与地址";
    diagnostic(std::nullopt, message);
    return fail(invalid(message));
  }
  net::Response response = std::move(*started);
  const long status = response.status();
  if (status >= 200 && status <= 299) return response;

  // A body that breaks off or exceeds the limit counts as empty. It then fails to parse and is
  // logged as unclassified_error_body, while the status still picks the user's message.
  auto body = read_bytes(response, kErrorBodyLimit);
  const std::string bytes = body ? std::move(*body) : std::string();
  // Read in place: a body of brackets nests thousands deep, and a copy, a dump or a comparison
  // of it would recurse once per level on the task's stack. A discarded value classifies as
  // no code at all.
  const nlohmann::json parsed = nlohmann::json::parse(bytes, nullptr, false);
  // The view stays valid because safe_error_code returns literals, not parts of `parsed`. The
  // route_not_found code shows only in the diagnostic line; status_message does not look for it.
  const std::string_view code = shell::ascii::equals_ignoring_case(bytes, "Route Not Found")
                                    ? std::string_view("route_not_found")
                                    : safe_error_code(parsed);
  const auto status16 = static_cast<std::uint16_t>(status);
  diagnostic(status16, code);
  return fail(invalid("HTTP " + std::to_string(status) + " · POST /" +
                      std::string(protocol_path(protocol)) + " · " +
                      std::string(status_message(status, code))));
}

// All or nothing: with a limit of 10 and 8 bytes held, a chunk of 2 fits, but a chunk of 3 fails
// the call and the 8 bytes are dropped too.
Result<std::string> collect_bytes(net::Response& response, std::size_t limit,
                                  const std::function<void()>& on_first_chunk) {
  std::string buffer;
  bool armed = true;
  while (true) {
    auto chunk = response.next_chunk();
    if (!chunk) return fail(invalid("服务响应中断，请重试"));
    // The outer result tells of a transport failure, the inner optional of the end of the body. An
    // empty chunk is neither, and reading goes on.
    if (!*chunk) return buffer;
    const std::string_view bytes = **chunk;
    // buffer.size() never exceeds limit, so this is the saturating test of the sum.
    if (bytes.size() > limit - buffer.size()) return fail(invalid("服务响应超过大小限制"));
    if (bytes.empty()) continue;
    if (armed) {
      armed = false;
      if (on_first_chunk) on_first_chunk();
    }
    buffer.append(bytes);
  }
}

Result<std::string> read_bytes(net::Response& response, std::size_t limit) {
  return collect_bytes(response, limit, nullptr);
}

// A code inside "error" takes precedence, and the top-level one is consulted only when that member
// is absent. {"error":{"code":null},"code":"model_not_found"} is thus unclassified. Unknown codes
// are never passed through, so the result is a literal that outlives the value.
std::string_view safe_error_code(const nlohmann::json& value) {
  const nlohmann::json* found = nullptr;
  if (value.is_object()) {
    const auto error = value.find("error");
    if (error != value.end() && error->is_object()) {
      const auto code = error->find("code");
      if (code != error->end()) found = &*code;
    }
    if (!found) {
      const auto code = value.find("code");
      if (code != value.end()) found = &*code;
    }
  }
  if (!found || !found->is_string()) return "unclassified_error_body";
  const std::string& code = found->get_ref<const std::string&>();
  if (code == "model_not_found") return "model_not_found";
  if (code == "model_access_denied") return "model_access_denied";
  if (code == "invalid_api_key") return "invalid_api_key";
  if (code == "invalid_request_error" || code == "invalid_value" || code == "unsupported_value") {
    return "invalid_parameter";
  }
  if (code == "rate_limit_exceeded" || code == "insufficient_quota") return "rate_limited";
  return "unclassified_error_body";
}

Result<std::string> extract_text(const nlohmann::json& value, std::string_view pointer) {
  if (value.is_object()) {
    const auto error = value.find("error");
    // A null "error" counts as no error, so an answer that always carries the member can still
    // yield its text.
    if (error != value.end() && !error->is_null()) {
      return fail(invalid("服务返回错误 · " + std::string(safe_error_code(value))));
    }
  }
  const nlohmann::json* found = nullptr;
  // A malformed pointer or array index makes the library throw; that is treated like a missing
  // value and ends in the same message.
  try {
    const nlohmann::json::json_pointer ptr{std::string(pointer)};
    if (value.contains(ptr)) found = &value.at(ptr);
  } catch (const nlohmann::json::exception&) {
    found = nullptr;
  }
  if (found && found->is_string() && !text::is_blank(found->get_ref<const std::string&>())) {
    return found->get<std::string>();
  }
  return fail(invalid("服务未返回可用文字"));
}

AppError stream_error(const nlohmann::json& value) {
  return invalid("流中错误 · " + std::string(safe_error_code(value)));
}

}  // namespace zemta::providers
