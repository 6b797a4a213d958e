/*
 * Runs test_feishu over real HTTP against a server on loopback and checks both what is sent and
 * how each answer is judged. TokenEndpoint holds the next answer and a record of the last request;
 * the test thread sets and reads them while the server's thread handles requests, so a mutex
 * guards them. A test calls answer() first, then test_feishu, then reads the record. The last two
 * tests use bare LoopbackServers to break the connection before and during the answer.
 */
#include <atomic>
#include <mutex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "providers/feishu.hpp"
#include "support/loopback_server.hpp"

namespace zemta::providers {
namespace {

// A token endpoint that answers whatever the test sets, and remembers what it was sent.
class TokenEndpoint {
 public:
  // The handlers capture this and run later on the server's thread, so they may use members only
  // while the server is alive.
  TokenEndpoint()
      : server_([this](httplib::Server& server) {
          server.Post("/oauth/v3/token",
                      [this](const httplib::Request& req, httplib::Response& res) {
                        // Held for the whole handler, so one reply cannot mix the status of one
                        // answer() call with the body of another.
                        std::lock_guard lock(mutex_);
                        ++requests_;
                        last_body_ = req.body;
                        last_content_type_ = req.get_header_value("Content-Type");
                        has_authorization_ = req.has_header("Authorization");
                        res.status = status_;
                        // Gives a client that follows redirects somewhere to go; without a
                        // Location, followed() would stay false whatever the client did.
                        if (status_ == 302) res.set_header("Location", "/elsewhere");
                        res.set_content(body_, content_type_);
                      });
          server.Post("/elsewhere", [this](const httplib::Request&, httplib::Response& res) {
            // Set without the mutex, which is why the flag is atomic. The good answer below would
            // also turn the expected error into a success.
            followed_ = true;
            res.set_content(R"({"code":0,"access_token":"t","scope":""})", "application/json");
          });
        }) {}

  // Takes effect from the next request and stays until the next call.
  void answer(int status, std::string body, std::string content_type = "application/json") {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
    content_type_ = std::move(content_type);
  }
  // The token request goes to the first host; the second is the base of the authorization URL.
  FeishuHosts hosts() const { return {server_.origin(), "https://console.test"}; }
  int requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // The getters return copies made under the lock, so a later request cannot change what a test is
  // comparing. They are not const because the mutex is not mutable.
  std::string last_body() {
    std::lock_guard lock(mutex_);
    return last_body_;
  }
  std::string last_content_type() {
    std::lock_guard lock(mutex_);
    return last_content_type_;
  }
  bool had_authorization() {
    std::lock_guard lock(mutex_);
    return has_authorization_;
  }
  bool followed() const { return followed_; }

 private:
  std::mutex mutex_;
  int status_ = 200;
  std::string body_;
  std::string content_type_;
  int requests_ = 0;
  std::string last_body_;
  std::string last_content_type_;
  bool has_authorization_ = false;
  std::atomic<bool> followed_{false};
  // Must stay the last member: it starts after the state its handlers use is built, and its
  // destructor joins the server thread before that state is destroyed.
  testing::LoopbackServer server_;
};

const char* kBadCredentials = "飞书认证失败，请核对 App ID 和 App Secret";
const char* kNotInstalled = "应用尚未安装或启用。请在飞书开发者后台发布应用，并由管理员启用后重试";

TEST(TestFeishu, SendsTheTrimmedIdAndTheSecretAsStored) {
  TokenEndpoint endpoint;
  endpoint.answer(200, R"({"code":0,"access_token":"t-1","scope":"im:message.group_msg"})");
  // White space around the ID is dropped, the newline included, but the spaces around the secret
  // are part of it and must arrive unchanged.
  const auto check = test_feishu("  cli_Ab9_z \n", " s3cret ", endpoint.hosts());
  ASSERT_TRUE(check.has_value()) << check.error().display();
  EXPECT_EQ(
      endpoint.last_body(),
      R"({"client_id":"cli_Ab9_z","client_secret":" s3cret ","grant_type":"client_credentials"})");
  EXPECT_EQ(endpoint.last_content_type(), "application/json");
  // The credentials travel in the body only, not in an Authorization header as well.
  EXPECT_FALSE(endpoint.had_authorization());
  EXPECT_EQ(check->to_json().dump(),
            R"({"missingScopes":[],"authorizationUrl":"https://console.test/app/cli_Ab9_z/auth"})");
}

TEST(TestFeishu, JudgesEveryKindOfAnswer) {
  // What a good answer yields when its scope holds none of the accepted names.
  const std::string missing = R"(["im:message.group_at_msg:readonly"])";
  struct Case {
    int status;
    std::string body;
    std::string expected;  // the error's display text, or the JSON of missingScopes
  };
  // In the rows for a missing integer code, 9223372036854775808 is 2^63, one more than a signed
  // 64-bit integer holds, so it counts as no code at all rather than wrapping to a negative one.
  const Case cases[] = {
      // Success: scope absent, a text, among others; only whole pieces count.
      {200, R"({"code":0,"access_token":"t"})", missing},
      {200, R"({"code":0,"access_token":"t","scope":"a\nim:message.group_msg b"})", "[]"},
      {200, R"({"code":0,"access_token":"t","scope":"im:message.group_msg_x"})", missing},
      {201, R"({"code":0,"access_token":"t","scope":""})", missing},
      // The scope member of a good answer must be a text when present.
      {200, R"({"code":0,"access_token":"t","scope":null})", "飞书返回的权限列表格式无效"},
      {200, R"({"code":0,"access_token":"t","scope":["im:message.group_msg"]})",
       "飞书返回的权限列表格式无效"},
      // Code 0 without a 2xx status or a usable token.
      {200, R"({"code":0,"access_token":""})", "飞书权限检查失败 · HTTP 200 OK · 错误码 0"},
      {200, R"({"code":0,"access_token":5})", "飞书权限检查失败 · HTTP 200 OK · 错误码 0"},
      {200, R"({"code":0})", "飞书权限检查失败 · HTTP 200 OK · 错误码 0"},
      {400, R"({"code":0,"access_token":"t"})",
       "飞书权限检查失败 · HTTP 400 Bad Request · 错误码 0"},
      // Codes of their own, whatever the status; other codes with the status text.
      {400, R"({"code":20002,"msg":"bad secret"})", kBadCredentials},
      {200, R"({"code":20048})", kBadCredentials},
      {401, R"({"code":20130})", kBadCredentials},
      {400, R"({"code":20009})", kNotInstalled},
      {200, R"({"code":20069,"access_token":"t"})", kNotInstalled},
      {400, R"({"code":99991663})", "飞书权限检查失败 · HTTP 400 Bad Request · 错误码 99991663"},
      {299, R"({"code":-1})", "飞书权限检查失败 · HTTP 299 <unknown status code> · 错误码 -1"},
      // Not JSON, or no integer code.
      {502, "<html><body>Bad Gateway</body></html>",
       "飞书权限检查返回无效响应 · HTTP 502 Bad Gateway"},
      {200, "", "飞书权限检查返回无效响应 · HTTP 200 OK"},
      {200, R"({"code":"0","access_token":"t"})", "飞书权限检查返回无效响应 · HTTP 200 OK"},
      {200, R"({"code":0.5,"access_token":"t"})", "飞书权限检查返回无效响应 · HTTP 200 OK"},
      {200, R"({"code":null})", "飞书权限检查返回无效响应 · HTTP 200 OK"},
      {200, R"({"code":9223372036854775808})", "飞书权限检查返回无效响应 · HTTP 200 OK"},
      {200, R"({"access_token":"t"})", "飞书权限检查返回无效响应 · HTTP 200 OK"},
      {200, R"([0])", "飞书权限检查返回无效响应 · HTTP 200 OK"},
      // A redirect is judged by its own body, never followed.
      {302, R"({"code":0,"access_token":"t"})", "飞书权限检查失败 · HTTP 302 Found · 错误码 0"},
      // The 1 MiB limit: exactly 1,048,576 bytes is read and parsed, one more is refused.
      {200, R"({"code":0,"access_token":"t","scope":""})" + std::string(1'048'576 - 40, ' '),
       missing},
      {200, R"({"code":0,"access_token":"t","scope":""})" + std::string(1'048'577 - 40, ' '),
       "服务响应超过大小限制"},
  };
  TokenEndpoint endpoint;
  for (const auto& c : cases) {
    // test_feishu returns only once it has its result, so one endpoint can serve the rows in turn.
    endpoint.answer(c.status, c.body);
    const auto check = test_feishu("cli_a1", "secret", endpoint.hosts());
    // Folds both outcomes into one string, so a row that should fail but succeeds shows up as a
    // plain text difference.
    const std::string got =
        check ? check->to_json()["missingScopes"].dump() : check.error().display();
    // The body is cut to 80 characters because the last two rows carry about 1 MiB each.
    EXPECT_EQ(got, c.expected) << c.status << " " << c.body.substr(0, 80);
    if (!check) {
      EXPECT_EQ(check.error().kind(), AppError::Kind::Invalid);
    }
  }
  // The flag is never reset, so one check after the loop covers the redirect row.
  EXPECT_FALSE(endpoint.followed());
  // Keeps the 40 in the size rows true: 40 bytes of JSON and 1,048,536 spaces make exactly
  // 1,048,576.
  static_assert(sizeof(R"({"code":0,"access_token":"t","scope":""})") - 1 == 40);
}

TEST(TestFeishu, TransportFailuresAreOneMessage) {
  // Nothing listens on the port of a server that has been shut down.
  std::string origin;
  {
    // The temporary server lives until the end of this statement, so its port is closed again once
    // the origin has been copied out.
    origin = testing::LoopbackServer([](httplib::Server&) {}).origin();
  }
  const auto check = test_feishu("cli_a1", "secret", {origin, "https://console.test"});
  ASSERT_FALSE(check.has_value());
  EXPECT_EQ(check.error(), AppError::invalid("飞书认证请求失败，请检查网络"));
}

TEST(TestFeishu, BodyCutShortIsAnInterruptedRead) {
  // Announces more body than it sends, then closes the connection.
  testing::LoopbackServer server([](httplib::Server& s) {
    s.Post("/oauth/v3/token", [](const httplib::Request&, httplib::Response& res) {
      // Promises 1000 bytes; the provider writes the 10 of the fragment, and returning false ends
      // the transfer.
      res.set_content_provider(1000, "application/json",
                               [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                 sink.write(R"({"code":0,)", 10);
                                 return false;
                               });
    });
  });
  const auto check = test_feishu("cli_a1", "secret", {server.origin(), "https://console.test"});
  ASSERT_FALSE(check.has_value());
  // Not the message for a failed connection: the headers had already arrived.
  EXPECT_EQ(check.error(), AppError::invalid("服务响应中断，请重试"));
}

}  // namespace
}  // namespace zemta::providers
