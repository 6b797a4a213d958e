#include "providers/feishu.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

#include <unicode/uchar.h>

#include "net/http.hpp"
#include "providers/mod.hpp"
#include "text/unicode.hpp"

namespace zemta::providers {
namespace {

constexpr const char* kRequiredScope = "im:message.group_at_msg:readonly";
constexpr std::string_view kAcceptedScopes[] = {"im:message.group_at_msg:readonly",
                                                "im:message.group_at_msg", "im:message.group_msg"};

constexpr std::size_t kAnswerLimit = 1'048'576;

bool white_at(std::string_view text, std::size_t& pos) {
  return u_isUWhiteSpace(static_cast<UChar32>(text::next_scalar(text, pos)));
}

bool valid_app_id(std::string_view id) {
  if (id.size() <= 4 || !id.starts_with("cli_")) return false;
  for (char c : id) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

const char* reason_phrase(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Content";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return nullptr;
  }
}

AppError invalid_answer(long status) {
  return AppError::invalid("飞书权限检查返回无效响应 · HTTP " + http_status_text(status));
}

// `code` as a signed 64-bit integer; texts, fractions, null and larger numbers are not one.
std::optional<std::int64_t> integer_code(const nlohmann::json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

// Steps after the body has been read: parse, judge the code, read the granted scopes.
Result<FeishuPermissionCheck> judge_answer(long status, std::string_view body,
                                           std::string_view app_id, const FeishuHosts& hosts) {
  const auto answer = nlohmann::json::parse(body, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) return fail(invalid_answer(status));
  const auto code_member = answer.find("code");
  if (code_member == answer.end()) return fail(invalid_answer(status));
  const auto code = integer_code(*code_member);
  if (!code) return fail(invalid_answer(status));

  const auto token = answer.find("access_token");
  const bool has_token =
      token != answer.end() && token->is_string() && !token->get_ref<const std::string&>().empty();
  if (*code == 0 && status >= 200 && status <= 299 && has_token) {
    std::string scope;
    if (const auto granted = answer.find("scope"); granted != answer.end()) {
      if (!granted->is_string()) return fail(AppError::invalid("飞书返回的权限列表格式无效"));
      scope = granted->get<std::string>();
    }
    FeishuPermissionCheck check;
    check.missing_scopes = feishu_missing_scopes(scope);
    check.authorization_url = hosts.console + "/app/" + std::string(app_id) + "/auth";
    return check;
  }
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
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["missingScopes"] = missing_scopes;
  out["authorizationUrl"] = authorization_url;
  return out;
}

std::string http_status_text(long status) {
  const char* phrase = reason_phrase(status);
  return std::to_string(status) + " " + (phrase != nullptr ? phrase : "<unknown status code>");
}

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
      if (white_at(scope, after)) break;
      end = after;
    }
    const std::string_view piece = scope.substr(start, end - start);
    for (auto accepted : kAcceptedScopes)
      if (piece == accepted) return {};
    i = end;
  }
  return {kRequiredScope};
}

Result<FeishuPermissionCheck> test_feishu(std::string_view app_id, std::string_view app_secret,
                                          const FeishuHosts& hosts) {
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
  const long status = response->status();
  const auto body = read_bytes(*response, kAnswerLimit);
  if (!body) return fail(body.error());
  return judge_answer(status, *body, id, hosts);
}

}  // namespace zemta::providers
