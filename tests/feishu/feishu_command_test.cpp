// test_feishu_credentials through the dispatcher, with the real credential store and a token
// endpoint on loopback that the Feishu hosts setting points at.

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "../dispatcher/harness.hpp"
#include "providers/feishu.hpp"
#include "support/loopback_server.hpp"

namespace zemta::testing {
namespace {

class FeishuCommandTest : public CommandLayerTest {
 protected:
  void SetUp() override {
    CommandLayerTest::SetUp();
    app().manage(std::make_shared<providers::FeishuHosts>(
        providers::FeishuHosts{server_.origin(), "https://console.test"}));
    // The secret lives under one fixed name; start each test without it.
    ASSERT_TRUE(repo().set_secret("feishu", ""));
  }
  void TearDown() override {
    (void)repo().set_secret("feishu", "");
    CommandLayerTest::TearDown();
  }

  shell::Reply check(const std::string& app_id, const std::string& window = "main") {
    return call(app(), "test_feishu_credentials", {{"appId", app_id}}, {.window = window});
  }

  std::atomic<int> requests_{0};
  std::string last_body_;
  LoopbackServer server_{[this](httplib::Server& s) {
    s.Post("/oauth/v3/token", [this](const httplib::Request& req, httplib::Response& res) {
      last_body_ = req.body;
      ++requests_;
      res.set_content(R"({"code":0,"access_token":"t-1","expire":7200})", "application/json");
    });
  }};
};

// One test: the secret's name is fixed, and ctest may run the tests of a program side by side.
TEST_F(FeishuCommandTest, ReadsTheStoredSecretAndChecksTheTrimmedId) {
  // Without a stored secret nothing is sent, whatever the App ID.
  for (const char* id : {"cli_a1", "not an id", ""})
    EXPECT_TRUE(is_error(check(id), "请先保存 App Secret")) << id;
  EXPECT_EQ(requests_, 0);

  ASSERT_TRUE(repo().set_secret("feishu", " app secret "));
  EXPECT_TRUE(is_error(check("cli_a1", "presentation"), kMainOnly));
  EXPECT_EQ(requests_, 0);

  EXPECT_TRUE(is_json(check("  cli_a1\t"),
                      R"({"missingScopes":["im:message.group_at_msg:readonly"],)"
                      R"("authorizationUrl":"https://console.test/app/cli_a1/auth"})"));
  EXPECT_EQ(last_body_, R"({"client_id":"cli_a1","client_secret":" app secret ",)"
                        R"("grant_type":"client_credentials"})");
  // The App ID rule applies to the trimmed text, after the secret was found.
  EXPECT_TRUE(is_error(check(" cli_ "), "请填写有效的飞书 App ID"));
  EXPECT_EQ(requests_, 1);
}

}  // namespace
}  // namespace zemta::testing
