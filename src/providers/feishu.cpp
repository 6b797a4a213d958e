/*
 * Checks whether a Feishu app may read the group messages that mention it. test_feishu validates
 * the App ID, posts the credentials to the accounts host and reads a bounded body, and
 * judge_answer then turns status and body into a result or an error with a user-facing text. The
 * access token only has to be present; it is neither kept nor returned. A missing permission is
 * not an error: it comes back as a successful check with a non-empty missing_scopes.
 */
#include "providers/feishu.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include <unicode/uchar.h>

#include "net/http.hpp"
#include "providers/provider.hpp"
#include "text/unicode.hpp"

namespace zemta::providers {
namespace {

// The one scope named when access is missing, although any entry of kAcceptedScopes satisfies the
// check.
constexpr const char* kRequiredScope = "im:message.group_at_msg:readonly";
constexpr std::string_view kAcceptedScopes[] = {"im:message.group_at_msg:readonly",
                                                "im:message.group_at_msg", "im:message.group_msg"};

// Upper bound in bytes (1 MiB) given to read_bytes for the token answer.
constexpr std::size_t kAnswerLimit = 1'048'576;

// Moves `pos` past the scalar it tests whether or not that is white space, so callers pass a copy
// and commit it themselves.
bool white_at(std::string_view text, std::size_t& pos) {
  return u_isUWhiteSpace(static_cast<UChar32>(text::next_scalar(text, pos)));
}

// The prefix alone is four bytes long, so "cli_" fails and "cli_a" passes. Allowing just ASCII
// letters, digits and '_' also lets judge_answer put the id into a URL path without escaping.
bool valid_app_id(std::string_view id) {
  if (id.size() <= 4 || !id.starts_with("cli_")) return false;
  for (char c : id) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The reason phrases of the registered HTTP status codes.
constexpr std::pair<long, std::string_view> kReasonPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

std::optional<std::string_view> reason_phrase(long status) {
  for (const auto& [code, phrase] : kReasonPhrases) {
    if (code == status) return phrase;
  }
  return std::nullopt;
}

AppError invalid_answer(long status) {
  return AppError::invalid("飞书权限检查返回无效响应 · HTTP " + http_status_text(status));
}

// `code` as a signed 64-bit integer; texts, fractions, null and larger numbers are not one.
std::optional<std::int64_t> integer_code(const nlohmann::json& value) {
  // is_number_integer also holds for unsigned values, hence the second test. The parser stores
  // non-negative integers as unsigned, so a parsed code of 0 takes the branch below.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    // 9223372036854775807 still fits; one more falls through to nullopt, and judge_answer reports
    // an invalid answer.
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

// Steps after the body has been read: parse, judge the code, read the granted scopes.
Result<FeishuPermissionCheck> judge_answer(long status, std::string_view body,
                                           std::string_view app_id, const FeishuHosts& hosts) {
  // With exceptions turned off, malformed text yields a discarded value, which the next line
  // rejects together with arrays and scalars.
  const auto answer = nlohmann::json::parse(body, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) return fail(invalid_answer(status));
  const auto code_member = answer.find("code");
  if (code_member == answer.end()) return fail(invalid_answer(status));
  const auto code = integer_code(*code_member);
  if (!code) return fail(invalid_answer(status));

  const auto token = answer.find("access_token");
  const bool has_token =
      token != answer.end() && token->is_string() && !token->get_ref<const std::string&>().empty();
  // All three signs of success are required. HTTP 200 with code 0 but no token falls to the
  // default case below and is reported with 错误码 0.
  if (*code == 0 && status >= 200 && status <= 299 && has_token) {
    std::string scope;
    // An absent scope member leaves the string empty, so the required scope counts as missing; a
    // member of another type, null included, is an error.
    if (const auto granted = answer.find("scope"); granted != answer.end()) {
      if (!granted->is_string()) return fail(AppError::invalid("飞书返回的权限列表格式无效"));
      scope = granted->get<std::string>();
    }
    FeishuPermissionCheck check;
    check.missing_scopes = feishu_missing_scopes(scope);
    // Filled in even when nothing is missing. The console origin must have no trailing slash,
    // because the path here starts with one.
    check.authorization_url = hosts.console + "/app/" + std::string(app_id) + "/auth";
    return check;
  }
  // The code picks the message whatever the HTTP status was; only the default text shows the
  // status.
  switch (*code) {
    case 20002:
    case 20048:
    case 20130:
      return fail(AppError::invalid("飞书认证失败，请核对 App ID 和 App Secret"));
    case 20009:
    case 20069:
      return fail(AppError::invalid(
          "应用尚未安装或启用。请在飞书开发者后台发布应用，并由管理员启用后重试"));
    default:
      return fail(AppError::invalid("飞书权限检查失败 · HTTP " + http_status_text(status) +
                                    " · 错误码 " + std::to_string(*code)));
  }
}

}  // namespace

nlohmann::ordered_json FeishuPermissionCheck::to_json() const {
  // Insertion order is kept here; a plain nlohmann::json would sort the keys and put
  // authorizationUrl first.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["missingScopes"] = missing_scopes;
  out["authorizationUrl"] = authorization_url;
  return out;
}

std::string http_status_text(long status) {
  return std::to_string(status) + " " +
         std::string(reason_phrase(status).value_or("<unknown status code>"));
}

// Compares whole pieces, so a longer scope name that merely begins with an accepted one does not
// count. For "a im:message.group_msg" the pieces are bytes 0 to 1 and 2 to 22, and the second
// gives an empty result.
std::vector<std::string> feishu_missing_scopes(std::string_view scope) {
  std::size_t i = 0;
  while (i < scope.size()) {
    // Skip a run of white space, then take the piece up to the next one.
    std::size_t next = i;
    if (white_at(scope, next)) {
      i = next;
      continue;
    }
    const std::size_t start = i;
    std::size_t end = i;
    while (end < scope.size()) {
      std::size_t after = end;
      // `end` stays on the first byte of the white space, which keeps it out of the piece.
      if (white_at(scope, after)) break;
      end = after;
    }
    const std::string_view piece = scope.substr(start, end - start);
    for (auto accepted : kAcceptedScopes)
      if (piece == accepted) return {};
    // The piece holds at least one scalar, as the one at `i` was not white space, so the loop
    // always advances.
    i = end;
  }
  return {kRequiredScope};
}

Result<FeishuPermissionCheck> test_feishu(std::string_view app_id, std::string_view app_secret,
                                          const FeishuHosts& hosts) {
  // The trimmed view is used for validation, the request and the URL alike; it points into
  // `app_id`.
  const std::string_view id = text::trim(app_id);
  if (!valid_app_id(id)) return fail(AppError::invalid("请填写有效的飞书 App ID"));

  // Its own client: one total time-out and no separate one for connecting.
  const auto client = net::Client::create(net::Timeouts{
      std::chrono::milliseconds{0}, std::chrono::milliseconds{kFeishuTotalTimeoutMs}});
  if (!client) return fail(AppError::invalid("网络初始化失败"));

  net::Request request("POST", hosts.accounts + "/oauth/v3/token");
  request.json_body(json_text({{"client_id", std::string(id)},
                               {"client_secret", std::string(app_secret)},
                               {"grant_type", "client_credentials"}}));
  auto response = net::Response::start(*client, std::move(request));
  if (!response) return fail(AppError::invalid("飞书认证请求失败，请检查网络"));
  // The status is not judged before reading the body, since an error answer carries the code that
  // selects the message.
  const long status = response->status();
  const auto body = read_bytes(*response, kAnswerLimit);
  // Read failures keep their own error, unlike a failed start, which is replaced by a fixed text.
  if (!body) return fail(body.error());
  return judge_answer(status, *body, id, hosts);
}

}  // namespace zemta::providers
