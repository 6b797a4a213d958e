// Sending, error classification, bounded reads and the diagnostic line.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "providers/provider.hpp"
#include "runtime/runtime.hpp"
#include "service.hpp"
#include "text/unicode.hpp"

namespace zemta::providers {
namespace {

using namespace std::literals;
using nlohmann::json;
using testing::provider_for;
using testing::StderrCapture;

// Expected stderr text, newline included, for a provider from provider_for with its default model,
// whose surrounding spaces the line keeps. The status comes in already rendered, as "Some(400)" or
// "None". Comparing captured output to it for equality also shows that nothing else was written
// during the call.
std::string line(std::string_view status, std::string_view body) {
  return "model_service protocol=ChatCompletions path=\"/v1/chat/completions\" model=\" gpt-test "
         "\" "
         "status=" +
         std::string(status) + " body=\"" + std::string(body) + "\"\n";
}

TEST(Send, ErrorAnswersGetTheTableMessageAndOneDiagnosticLine) {
  zemta::testing::LoopbackServer loop;
  // The handler runs on a server thread while the loop below prepares the next answer, so status
  // and body are only touched under this lock.
  std::mutex mutex;
  int status = 0;
  std::string body;
  loop.server.Post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex);
    res.status = status;
    // Nothing here is registered at /elsewhere. The 302 row expects status 302 back, so it fails
    // if the client follows the redirect and reports the status found there.
    if (status == 302) res.set_header("Location", "/elsewhere");
    res.set_content(body, "application/json");
  });
  loop.start();
  const Provider provider = provider_for(loop.url("/v1"));

  // Holds a recognised code up front and leaves the pad string open, so the length can vary while
  // the code stays the same.
  const std::string padded_code = R"({"error":{"code":"model_not_found"},"pad":")";
  // The 2 reserves room for the closing quote and brace, which makes the body exactly
  // kErrorBodyLimit bytes.
  const std::string at_limit =
      padded_code + std::string(kErrorBodyLimit - padded_code.size() - 2, 'x') + "\"}";
  // Subtracting 1 instead of 2 adds one x, so this body is one byte too long. The same code is
  // then no longer reported.
  const std::string over_limit =
      padded_code + std::string(kErrorBodyLimit - padded_code.size() - 1, 'x') + "\"}";
  ASSERT_EQ(at_limit.size(), kErrorBodyLimit);

  // For 401 and 403 the status alone decides the message, even with model_not_found in the body;
  // at 400 that code selects the model message. The plain route text matches in any letter case
  // but not with a trailing newline. A numeric error.code (the 422 row) hides the usable outer
  // code, and 302 and 418 get the general message while a known code is still logged.
  struct Case {
    int status;
    std::string body;
    const char* message;
    const char* code;
  } cases[] = {
      {401, R"({"error":{"code":"model_not_found"}})", "鉴权失败，请检查 API Key",
       "model_not_found"},
      {403, R"({"error":{"code":"model_not_found"}})", "无权使用该接口或模型", "model_not_found"},
      {400, R"({"error":{"code":"model_access_denied"}})", "无权使用该接口或模型",
       "model_access_denied"},
      {404, R"({"error":{"code":"model_not_found"}})", "模型不存在或当前凭据无权访问",
       "model_not_found"},
      {400, R"({"error":{"code":"invalid_value"}})",
       "服务拒绝参数，请检查模型、音色、音频格式和协议", "invalid_parameter"},
      {404, "Route Not Found", "路由不存在或请求方法不支持，请核对基础地址与协议",
       "route_not_found"},
      {405, "rOUTE nOT fOUND", "路由不存在或请求方法不支持，请核对基础地址与协议",
       "route_not_found"},
      {404, "Route Not Found\n", "路由不存在或请求方法不支持，请核对基础地址与协议",
       "unclassified_error_body"},
      {415, R"({"code":"invalid_api_key"})", "服务拒绝参数，请检查模型、音色、音频格式和协议",
       "invalid_api_key"},
      {422, R"({"error":{"code":429},"code":"invalid_api_key"})",
       "服务拒绝参数，请检查模型、音色、音频格式和协议", "unclassified_error_body"},
      {429, R"({"code":"insufficient_quota"})", "服务限流或额度不足", "rate_limited"},
      {500, "<html><body>Bad Gateway</body></html>", "服务端处理失败", "unclassified_error_body"},
      {599, "{}", "服务端处理失败", "unclassified_error_body"},
      {302, "", "服务返回错误", "unclassified_error_body"},
      {418, R"({"error":{"code":"rate_limit_exceeded"}})", "服务返回错误", "rate_limited"},
      {400, at_limit, "模型不存在或当前凭据无权访问", "model_not_found"},
      {400, over_limit, "服务拒绝参数，请检查模型、音色、音频格式和协议",
       "unclassified_error_body"},
  };
  for (const Case& c : cases) {
    {
      // The inner block releases the lock before complete() is called. Held any longer, it would
      // block the handler while this thread waits for the handler's answer.
      std::lock_guard lock(mutex);
      status = c.status;
      body = c.body;
    }
    StderrCapture capture;
    auto reply = provider.complete({{"user", "hi"}});
    // Taken ahead of the assertions because ASSERT_FALSE returns from the test on failure, which
    // would leave stderr captured.
    const std::string written = capture.take();
    ASSERT_FALSE(reply) << c.status;
    EXPECT_EQ(reply.error().display(),
              "HTTP " + std::to_string(c.status) + " · POST /chat/completions · " + c.message)
        << c.status << " " << c.body.substr(0, 40);
    EXPECT_EQ(written, line("Some(" + std::to_string(c.status) + ")", c.code)) << c.status;
  }
}

TEST(Send, BodiesNestedAsDeepAsTheirCapsAllowAreReadOnATaskStack) {
  // Model calls run as tasks, on stacks of their own: a body of nothing but brackets nests half
  // its cap deep, and reading it must not recurse once per level.
  const auto filled = [](std::string head, std::size_t cap, std::string tail) {
    // Splits the space left between head and tail evenly into opening and closing brackets. An odd
    // remainder is rounded down: with a cap of 10 and 3 bytes of head and tail, depth is 3 and the
    // body has 9 bytes.
    const std::size_t depth = (cap - head.size() - tail.size()) / 2;
    return head + std::string(depth, '[') + std::string(depth, ']') + tail;
  };
  // Puts the deep value after a usable code, so the reader has to get through all the brackets and
  // still report the code. The next string does the same for an answer's text.
  const std::string code = R"({"error":{"code":"model_not_found"},"pad":)";
  const std::string text = R"({"choices":[{"message":{"content":"ok"}}],"pad":)";
  // A successful reply is shown with an "answered " prefix, so it can't be confused with an
  // error's text. The bare-bracket 200 row expects an error to the caller but an empty stderr: a
  // 200 answer without text writes no diagnostic line.
  struct Case {
    int status;
    std::string body;
    std::string shown;
    std::string written;
  } cases[] = {
      {400, filled("", kErrorBodyLimit, ""),
       "HTTP 400 · POST /chat/completions · 服务拒绝参数，请检查模型、音色、音频格式和协议",
       line("Some(400)", "unclassified_error_body")},
      {400, filled(code, kErrorBodyLimit, "}"),
       "HTTP 400 · POST /chat/completions · 模型不存在或当前凭据无权访问",
       line("Some(400)", "model_not_found")},
      {200, filled("", kJsonAnswerLimit, ""), "服务未返回可用文字", ""},
      {200, filled(text, kJsonAnswerLimit, "}"), "answered ok", ""},
  };
  // With no head or tail the body reaches the cap only if the cap is even, so this guards the
  // rounding in filled.
  ASSERT_EQ(cases[0].body.size(), kErrorBodyLimit);
  ASSERT_EQ(cases[2].body.size(), kJsonAnswerLimit);

  zemta::testing::LoopbackServer loop;
  std::mutex mutex;
  // Points into cases rather than copying the large bodies. The handler dereferences it unchecked,
  // so no request may be sent before the loop sets it.
  const Case* serving = nullptr;
  loop.server.Post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex);
    res.status = serving->status;
    res.set_content(serving->body, "application/json");
  });
  loop.start();
  const Provider provider = provider_for(loop.url("/v1"));
  runtime::Runtime runtime(1, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + ", " + std::to_string(c.body.size()) + " bytes");
    {
      std::lock_guard lock(mutex);
      serving = &c;
    }
    // The task borrows c and provider by reference; waiting for the outcome within the same
    // iteration keeps both valid until it ends.
    auto outcome = runtime.spawn([&] {
      StderrCapture capture;
      auto reply = provider.complete({{"user", "hi"}});
      return std::pair(reply ? "answered " + *reply : reply.error().display(), capture.take());
    });
    // wait() gives nullopt when the task ends by an exception. The "no end" pair then makes the
    // comparisons fail with readable text instead of reading an empty optional.
    const auto [shown, written] = outcome.wait().value_or(std::pair("no end", ""));
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(written, c.written);
  }
}

// Neither failure has an HTTP answer behind it, so the status is None, the message carries no
// "HTTP" prefix, and the same message fills the body field of the diagnostic line.
TEST(Send, TransportFailuresAreToldApart) {
  int refused_port = 0;
  {
    // The probe only finds a port number. It is gone when the block ends, so connecting there is
    // refused as long as no other process takes the port in between.
    zemta::testing::LoopbackServer probe;
    probe.start();
    refused_port = probe.port();
  }
  const Provider refused = provider_for("http://127.0.0.1:" + std::to_string(refused_port) + "/v1");
  StderrCapture first;
  auto no_service = refused.complete({{"user", "hi"}});
  EXPECT_EQ(first.take(), line("None", "无法连接服务，请检查网络与地址"));
  ASSERT_FALSE(no_service);
  EXPECT_EQ(no_service.error().display(), "无法连接服务，请检查网络与地址");

  zemta::testing::SilentListener silent;
  // Replaces the default timeouts, with 300ms as the shorter value, so the test reaches its
  // timeout soon.
  const Provider slow =
      provider_for(silent.url("/v1"), json::object(), "sk-test-key", {10s, 300ms});
  // GoogleTest allows one stderr capture at a time; the first was closed by its take() above.
  StderrCapture second;
  auto timed_out = slow.complete({{"user", "hi"}});
  EXPECT_EQ(second.take(), line("None", "服务请求超时"));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().display(), "服务请求超时");
}

TEST(Classify, SafeErrorCodeAndExtractText) {
  // A code inside error wins whenever the member is present, even as null. The outer code is read
  // only when error has no code or isn't an object. Matching is case-sensitive, and several
  // service codes fold into one reported name, such as unsupported_value into invalid_parameter.
  struct Code {
    const char* body;
    const char* code;
  } codes[] = {
      {R"({"error":{"code":"model_not_found"}})", "model_not_found"},
      {R"({"error":{"code":"invalid_request_error"}})", "invalid_parameter"},
      {R"({"error":{"code":"unsupported_value"}})", "invalid_parameter"},
      {R"({"error":{"code":"rate_limit_exceeded"}})", "rate_limited"},
      {R"({"error":{"code":"Model_Not_Found"}})", "unclassified_error_body"},
      {R"({"error":{"code":null},"code":"invalid_api_key"})", "unclassified_error_body"},
      {R"({"error":{"message":"x"},"code":"invalid_api_key"})", "invalid_api_key"},
      {R"({"error":"text","code":"model_access_denied"})", "model_access_denied"},
      {R"({"code":{"v":1}})", "unclassified_error_body"},
      {R"([{"code":"invalid_api_key"}])", "unclassified_error_body"},
      {"null", "unclassified_error_body"},
  };
  for (const Code& c : codes) EXPECT_EQ(safe_error_code(json::parse(c.body)), c.code) << c.body;

  // A null error is ignored, but an empty error object outranks text that is present. Blank text
  // counts as missing, while usable text comes back untrimmed, as " word " shows.
  struct Extract {
    const char* body;
    const char* result;
  } extracts[] = {
      {R"({"error":null,"text":" word "})", " word "},
      {R"({"text":" \u3000\n"})", "服务未返回可用文字"},
      {R"({"error":{},"text":"word"})", "服务返回错误 · unclassified_error_body"},
      {R"({"error":{"code":"invalid_value"}})", "服务返回错误 · invalid_parameter"},
      {R"({"text":5})", "服务未返回可用文字"},
      {R"({"other":"x"})", "服务未返回可用文字"},
      {R"("text")", "服务未返回可用文字"},
  };
  for (const Extract& e : extracts) {
    auto got = extract_text(json::parse(e.body), "/text");
    EXPECT_EQ(got ? *got : got.error().display(), e.result) << e.body;
  }
  EXPECT_EQ(stream_error(json::parse(R"({"code":"insufficient_quota"})")).display(),
            "流中错误 · rate_limited");
}

TEST(Read, CollectBytesLimitAndFirstChunkHook) {
  zemta::testing::LoopbackServer loop;
  loop.server.Post("/body", [&](const httplib::Request& req, httplib::Response& res) {
    const std::size_t size = std::stoul(req.get_param_value("n"));
    // A chunked answer announces no length, so the limit has to be enforced while bytes arrive,
    // not from a header.
    res.set_chunked_content_provider("application/octet-stream",
                                     [size](std::size_t offset, httplib::DataSink& sink) {
                                       // offset counts the bytes already sent: for size 11,
                                       // offsets 0 to 10 send "a" to "k" and offset 11 ends the
                                       // body. The remainder keeps the pointer inside the 16
                                       // letters.
                                       if (offset < size) {
                                         // One byte at a time: many chunks.
                                         sink.write("abcdefghijklmnop" + offset % 16, 1);
                                       } else {
                                         sink.done();
                                       }
                                       // Returning false would abort the transfer, so this stays
                                       // true even after done().
                                       return true;
                                     });
  });
  loop.start();
  auto client = *net::Client::create();
  struct Case {
    int served;
    std::size_t limit;
    std::optional<std::string> body;  // nullopt: refused
    std::optional<int> hooks;         // the hook runs only after a chunk passed the size check
  };
  // The limit is inclusive: 10 of 10 bytes pass, and the hook fires once however many chunks
  // follow. For 11 bytes the hook count is left open, because it depends on whether an earlier
  // chunk arrived by itself. With limit 0 the first byte is already too much, so the hook never
  // runs.
  const Case cases[] = {
      {10, 10, "abcdefghij", 1},
      {11, 10, std::nullopt, std::nullopt},
      {0, 10, "", 0},
      {1, 0, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.served) + " bytes, limit " + std::to_string(c.limit));
    auto response = net::Response::start(
        client, net::Request("POST", loop.url("/body?n=" + std::to_string(c.served))));
    ASSERT_TRUE(response);
    int hooks = 0;
    auto got = collect_bytes(*response, c.limit, [&hooks] { ++hooks; });
    if (c.body) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *c.body);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().display(), "服务响应超过大小限制");
    }
    if (c.hooks) {
      EXPECT_EQ(hooks, *c.hooks);
    }
  }
}

TEST(Diagnostic, FieldsAreRedactedCutCleanedAndQuoted) {
  const std::string key = "sk-secret";
  // The rows fix the order of steps. After 120 x's only 8 characters of "[redacted]" fit in 128,
  // so the key is replaced before the cut. In the 127 y's row the control character takes place
  // 128 and is then dropped without z moving up, so cleaning follows the cut. Quoting comes last,
  // since its escapes don't count towards the limit.
  struct Case {
    std::string model;
    std::string expected;
  } cases[] = {
      {std::string(300, 'm'), std::string(128, 'm')},
      {"a" + key + "b", "a[redacted]b"},
      {std::string(120, 'x') + key + "tail", std::string(120, 'x') + "[redacte"},
      {"gpt\t4o", "gpt4o"},
      {std::string(127, 'y') + "\x01z", std::string(127, 'y')},
      {"模型\u00a0\u0301\u200b\"\\", "模型\\u{a0}\\u{301}\\u{200b}\\\"\\\\"},
  };
  for (const Case& c : cases) {
    const Provider provider = provider_for("https://api.example.com/v1", {{"model", c.model}}, key);
    EXPECT_EQ(provider.diagnostic_line(std::nullopt, "b"),
              "model_service protocol=ChatCompletions path=\"/v1/chat/completions\" model=\"" +
                  c.expected + "\" status=None body=\"b\"\n")
        << c.model;
  }

  // The key is also replaced inside the path, while percent escapes there stay encoded.
  const Provider keyed = provider_for("https://api.example.com/" + key + "/%E4%BD%A0",
                                      {{"type", "TTS"}, {"protocol", "chat-audio-output"}}, key);
  EXPECT_EQ(
      keyed.diagnostic_line(200, "流中错误 · rate_limited"),
      "model_service protocol=ChatAudioOutput path=\"/[redacted]/%E4%BD%A0/chat/completions\" "
      "model=\" gpt-test \" status=Some(200) body=\"流中错误 · rate_limited\"\n");
  // The s suffix keeps the embedded NUL from ending the text early. Printable non-ASCII characters
  // pass through unescaped.
  EXPECT_EQ(quote_debug("a\tb\r\n\0\x7f\u00e9\U0001F600"s), "\"a\\tb\\r\\n\\0\\u{7f}é😀\"");

  // The empty key is never spliced into the fields.
  const Provider keyless = provider_for("https://api.example.com/v1", {{"model", "m"}}, "");
  EXPECT_NE(keyless.diagnostic_line(std::nullopt, "x").find("model=\"m\""), std::string::npos);
}

TEST(Text, TrimCountAndCut) {
  EXPECT_EQ(text::trim("\u3000\u00a0 a b\t\n\u2029"), "a b");
  EXPECT_EQ(text::trim("\u200b x"), "\u200b x");  // zero-width space is not White_Space
  EXPECT_TRUE(text::is_blank("\u1680\u2000\u205f\r"));
  EXPECT_FALSE(text::is_blank("\ufeff"));
  // Counts code points, not bytes: these four take 3 + 3 + 4 + 1 = 11 bytes. The cut below
  // therefore never splits a character.
  EXPECT_EQ(text::scalar_count("你好😀a"), 4u);
  EXPECT_EQ(text::cut_scalars("你好😀a", 3), "你好😀");
  // Each byte that isn't valid UTF-8 counts as one.
  EXPECT_EQ(text::scalar_count("\xff\xfe"), 2u);
}

}  // namespace
}  // namespace zemta::providers
