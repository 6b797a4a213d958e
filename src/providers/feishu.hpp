#pragma once

// The Feishu app check: asks the open platform for an app access token with the App ID and
// App Secret and tells which required message permission the app lacks.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/app_error.hpp"

namespace zemta::providers {

struct FeishuPermissionCheck {
  std::vector<std::string> missing_scopes;
  std::string authorization_url;

  // {"missingScopes": [...], "authorizationUrl": "..."} in that key order.
  nlohmann::ordered_json to_json() const;
};

// Where the check goes: the origin (scheme, host, optional port, no path) of the accounts host
// that issues the token, and of the developer console that holds the app's permission page.
// The defaults are the open platform's own hosts; tests point both at a loopback server.
struct FeishuHosts {
  std::string accounts = "https://accounts.feishu.cn";
  std::string console = "https://open.feishu.cn";
};

// The checked request: 20 s in all, from connecting until the body is read.
inline constexpr long kFeishuTotalTimeoutMs = 20'000;

Result<FeishuPermissionCheck> test_feishu(std::string_view app_id, std::string_view app_secret,
                                          const FeishuHosts& hosts = {});

// The required permission that is missing: empty when any accepted one is granted.
std::vector<std::string> feishu_missing_scopes(std::string_view scope);

// "400 Bad Request"; "799 <unknown status code>" for a number without a registered phrase.
std::string http_status_text(long status);

}  // namespace zemta::providers
