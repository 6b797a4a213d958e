/*
 * Covers the parts of the Feishu check that need no server: matching the granted scopes, the HTTP
 * status text, the JSON of the result, and the App ID rule that applies before a request is made.
 */
#include <gtest/gtest.h>

#include "providers/feishu.hpp"

namespace zemta::providers {
namespace {

// The one name reported as missing, whichever of the accepted scopes could have met the
// requirement.
const std::vector<std::string> kMissing = {"im:message.group_at_msg:readonly"};

TEST(FeishuMissingScopes, AnyAcceptedPieceSatisfiesTheRequirement) {
  struct Case {
    const char* scope;
    bool satisfied;
  };
  // Three names are accepted: im:message.group_msg, im:message.group_at_msg and the latter with
  // :readonly. Each must match a whole piece, letter case included.
  const Case cases[] = {
      {"", false},
      {"   \n\t ", false},
      {"contact:user.base:readonly im:message.group_msg", true},
      {"a\nim:message.group_at_msg\r\nb", true},
      {"\u3000im:message.group_at_msg:readonly\u3000", true},  // ideographic space separates
      {"im:message.group_msg:extra", false},                   // only as part of a longer piece
      {"xim:message.group_msg", false},
      {"IM:MESSAGE.GROUP_MSG", false},
      {"im:message", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(feishu_missing_scopes(c.scope), c.satisfied ? std::vector<std::string>{} : kMissing)
        << c.scope;
  }
}

TEST(HttpStatusText, NumberThenPhraseOrUnknown) {
  EXPECT_EQ(http_status_text(200), "200 OK");
  EXPECT_EQ(http_status_text(400), "400 Bad Request");
  EXPECT_EQ(http_status_text(502), "502 Bad Gateway");
  EXPECT_EQ(http_status_text(302), "302 Found");
  // Codes without a known phrase keep their number, so the text still tells them apart.
  EXPECT_EQ(http_status_text(299), "299 <unknown status code>");
  EXPECT_EQ(http_status_text(799), "799 <unknown status code>");
}

TEST(FeishuPermissionCheck, SerialisesMissingScopesFirst) {
  const FeishuPermissionCheck check{kMissing, "https://console.example/app/cli_a/auth"};
  // Comparing the dumped text also pins the member order, which is not alphabetical; a JSON object
  // that sorts its keys would fail here.
  EXPECT_EQ(check.to_json().dump(),
            R"({"missingScopes":["im:message.group_at_msg:readonly"],)"
            R"("authorizationUrl":"https://console.example/app/cli_a/auth"})");
  EXPECT_EQ(FeishuPermissionCheck{}.to_json().dump(),
            R"({"missingScopes":[],"authorizationUrl":""})");
}

TEST(TestFeishu, RefusesInvalidAppIdsBeforeSendingAnything) {
  // Hosts that cannot be reached: a refusal that got as far as the network would say so.
  const FeishuHosts nowhere{"http://127.0.0.1:1", "http://127.0.0.1:1"};
  // The prefix alone is not enough and its case matters; hyphens, inner spaces, non-ASCII letters
  // and control characters are refused after it.
  for (const char* id : {"", "   ", "cli_", " cli_ ", "CLI_abc", "Cli_abc", "cli_a-b", "cli_é",
                         "cli_a b", "app_abc", "cli_abc\x01"}) {
    const auto result = test_feishu(id, "secret", nowhere);
    ASSERT_FALSE(result.has_value()) << id;
    EXPECT_EQ(result.error(), AppError::invalid("请填写有效的飞书 App ID")) << id;
  }
}

}  // namespace
}  // namespace zemta::providers
