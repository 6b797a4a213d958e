// Text completion and transcription against a loopback service that speaks the protocols.

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "providers/provider.hpp"
#include "service.hpp"
#include "text/base64.hpp"

namespace zemta::providers {
namespace {

using nlohmann::json;
using testing::provider_for;
using testing::Seen;
using testing::StderrCapture;

// Copies the characters, so the result does not depend on the lifetime of the text passed in.
std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

// Runs a loopback service whose replies each test scripts before calling the provider. Handlers
// run on the server's threads, so the tests exchange replies and uploaded parts with them under
// mutex, while the recorded request sits in seen, which has a lock of its own.
class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    loop.server.Post(
        "/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
          // Recorded before the kind of reply is chosen, so streamed and whole answers are both
          // counted by requests().
          seen.record(req);
          std::lock_guard lock(mutex);
          // A non-empty stream wins over answer and status, which is why answer_with has to clear
          // it.
          if (!stream.empty()) {
            // The provider callback runs after this handler has returned and released the lock. It
            // therefore owns a copy, which a later stream_with cannot change under it.
            const std::string body = stream;
            res.set_chunked_content_provider(
                "text/event-stream", [body](std::size_t offset, httplib::DataSink& sink) {
                  // Small pieces, so events and lines straddle chunks.
                  if (offset >= body.size()) {
                    sink.done();
                    return true;
                  }
                  // Seven bytes also cut through multi-byte characters: a body of 20 bytes goes
                  // out as 7, 7 and 6. Bodies above 64 KiB take 16 KiB pieces, since the streams
                  // at the transcript limit would otherwise need a great many writes.
                  const std::size_t piece = body.size() > 65536 ? 16384 : 7;
                  const std::size_t n = std::min(piece, body.size() - offset);
                  sink.write(body.data() + offset, n);
                  return true;
                });
          } else {
            res.status = status;
            res.set_content(answer, "application/json");
          }
        });
    loop.server.Post("/v1/audio/transcriptions",
                     [this](const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& reader) {
                       // Collected locally and published under the lock once the upload has been
                       // read, so a test never sees half a list.
                       std::vector<httplib::MultipartFormData> got;
                       reader(
                           [&](const httplib::MultipartFormData& file) {
                             // Called at the start of each part, before its data, so the content
                             // callback can rely on got.back() being the part it belongs to.
                             got.push_back(file);
                             return true;
                           },
                           [&](const char* data, std::size_t size) {
                             // One part may arrive over several calls, as a large audio file does,
                             // so the data are appended and not assigned.
                             got.back().content.append(data, size);
                             return true;
                           });
                       {
                         std::lock_guard lock(mutex);
                         parts = got;
                       }
                       seen.record(req);
                       res.set_content(answer, "application/json");
                     });
    loop.start();
  }

  void answer_with(int code, std::string body) {
    std::lock_guard lock(mutex);
    status = code;
    answer = std::move(body);
    // Without this a stream set earlier in the same test would still be served in place of the new
    // answer.
    stream.clear();
  }
  void stream_with(std::string body) {
    std::lock_guard lock(mutex);
    stream = std::move(body);
  }
  json sent() {
    // Call it after the provider has returned. A body that is not JSON makes parse throw, which
    // fails the test.
    std::lock_guard lock(seen.mutex);
    return json::parse(seen.body);
  }
  int requests() {
    std::lock_guard lock(seen.mutex);
    return seen.requests;
  }

  zemta::testing::LoopbackServer loop;
  Seen seen;
  std::mutex mutex;
  int status = 200;
  std::string answer;
  std::string stream;
  std::vector<httplib::MultipartFormData> parts;
};

std::string reply(const json& content) {
  // The innermost braces make a key and value, the next an object, and the outer pair the
  // one-element choices array. Taking content as json lets a case send null as well as text.
  return json{{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}}}.dump();
}

// The whole body is compared as text, so key order and spacing count: nlohmann's default object
// sorts its keys and dump() adds no blanks. The empty assistant message must be sent rather than
// dropped, and the reply must keep its leading blanks.
TEST_F(Service, CompleteSendsSortedCompactJsonAndReturnsTheReplyUntrimmed) {
  const Provider provider = provider_for(loop.url("/v1"));
  answer_with(200, reply("  你好"));
  auto text = provider.complete({{"system", "be brief"}, {"user", "hi"}, {"assistant", ""}});
  ASSERT_TRUE(text) << text.error().display();
  EXPECT_EQ(*text, "  你好");
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.path, "/v1/chat/completions");
  EXPECT_EQ(seen.authorization, "Bearer sk-test-key");
  EXPECT_EQ(seen.content_type, "application/json");
  EXPECT_EQ(seen.body,
            R"({"messages":[{"content":"be brief","role":"system"},{"content":"hi","role":"user"},)"
            R"({"content":"","role":"assistant"}],"model":"gpt-test","stream":false})");
}

// The ASR provider gets an empty message list too, yet the connection error is expected, so the
// capability is checked before the messages. Role names are matched exactly: "System" is refused
// just like "tool".
TEST_F(Service, CompleteRefusesBeforeSending) {
  const Provider llm = provider_for(loop.url("/v1"));
  const Provider asr = provider_for(loop.url("/v1"), {{"type", "ASR"}});
  // Two halves fill the limit exactly and one more byte exceeds it, which shows that the limit
  // applies to the sum of all messages. This relies on the limit being even.
  const std::string half(kMessageContentLimit / 2, 'a');
  struct Case {
    const Provider* provider;
    std::vector<Message> messages;
    const char* error;
  } cases[] = {
      {&asr, {}, "请选择 LLM 连接"},
      {&llm, {}, "消息无效或上下文过大"},
      {&llm, {{"tool", "x"}}, "消息无效或上下文过大"},
      {&llm, {{"System", "x"}}, "消息无效或上下文过大"},
      {&llm, {{"user", half}, {"assistant", half + "b"}}, "消息无效或上下文过大"},
  };
  for (const Case& c : cases) {
    auto result = c.provider->complete(c.messages);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), c.error);
  }
  // The server would have counted a request, so zero shows that the refusals came before anything
  // was sent.
  EXPECT_EQ(requests(), 0);

  answer_with(200, reply("ok"));
  EXPECT_TRUE(llm.complete({{"user", half}, {"assistant", half}}));
  EXPECT_EQ(requests(), 1);
}

// All these answers arrive with status 200, so the error must come from the body. An error object
// takes precedence over the empty choices beside it, and its code invalid_value is shown as
// invalid_parameter. The last case is one byte over the size limit.
TEST_F(Service, CompleteAnswersThatCarryNoText) {
  const Provider provider = provider_for(loop.url("/v1"));
  struct Case {
    std::string answer;
    std::string error;
  } cases[] = {
      {reply(" \n\t"), "服务未返回可用文字"},
      {reply(nullptr), "服务未返回可用文字"},
      {R"({"choices":[]})", "服务未返回可用文字"},
      {R"({"error":{"code":"invalid_value"},"choices":[]})", "服务返回错误 · invalid_parameter"},
      {std::string(kJsonAnswerLimit + 1, ' '), "服务响应超过大小限制"},
  };
  for (const Case& c : cases) {
    answer_with(200, c.answer);
    // Must exist before the call and be read right after it, so that only what the provider writes
    // is caught.
    StderrCapture capture;
    auto result = provider.complete({{"user", "hi"}});
    EXPECT_EQ(capture.take(), "");  // a 2xx answer leaves no diagnostic line
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), c.error);
  }
  answer_with(200, "<html>not json</html>");
  auto not_json = provider.complete({{"user", "hi"}});
  ASSERT_FALSE(not_json);
  EXPECT_EQ(not_json.error().kind(), AppError::Kind::Json);
  // Only the prefix is compared, because the rest of the message carries the detail of the failed
  // parse.
  EXPECT_TRUE(not_json.error().display().starts_with("配置格式无效："));
}

// The rows for the TTS provider fix the order: with "aac" it fails on the format, and only with
// the accepted "wav" does the wrong capability come to light. Format names are case-sensitive, so
// "WAV" fails too.
TEST_F(Service, TranscribeChecksSizeThenFormatThenProtocol) {
  const Provider asr = provider_for(loop.url("/v1"), {{"type", "ASR"}});
  const Provider tts = provider_for(loop.url("/v1"), {{"type", "TTS"}});
  const std::vector<std::uint8_t> one = bytes_of("x");
  const std::vector<std::uint8_t> over(kAudioUploadLimit + 1, 0);
  struct Case {
    const Provider* provider;
    // A pointer avoids a copy of the oversized buffer in the table; null stands for empty audio,
    // which gets the same message as audio that is too large.
    const std::vector<std::uint8_t>* audio;
    const char* format;
    const char* error;
  } cases[] = {
      {&asr, nullptr, "wav", "请选择 12 MB 以内的音频文件"},
      {&asr, &over, "wav", "请选择 12 MB 以内的音频文件"},
      {&asr, &one, "WAV", "音频格式不支持"},
      {&asr, &one, "mp4", "音频格式不支持"},
      {&asr, &one, "aac", "音频格式不支持"},
      {&tts, &one, "aac", "音频格式不支持"},
      {&tts, &one, "wav", "请选择 ASR 连接"},
  };
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> empty;
    auto result = c.provider->transcribe(c.audio ? *c.audio : empty, c.format);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), c.error) << c.format;
  }
  EXPECT_EQ(requests(), 0);
}

TEST_F(Service, TranscribeUploadsThreePartsInOrder) {
  const Provider asr = provider_for(loop.url("/v1"), {{"type", "ASR"}});
  answer_with(200, R"({"text":" 转写结果 "})");
  // Exactly the limit must pass; the refusal test above starts one byte later.
  const std::vector<std::uint8_t> audio(kAudioUploadLimit, 0x5a);
  auto text = asr.transcribe(audio, "m4a");
  ASSERT_TRUE(text) << text.error().display();
  EXPECT_EQ(*text, " 转写结果 ");
  std::lock_guard lock(mutex);
  // ASSERT stops here when parts are missing, as the indexing below would otherwise run past the
  // end.
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].name, "file");
  EXPECT_EQ(parts[0].filename, "recording.m4a");
  EXPECT_EQ(parts[0].content_type, "audio/mp4");
  EXPECT_EQ(parts[0].content.size(), kAudioUploadLimit);
  EXPECT_EQ(parts[1].name, "model");
  EXPECT_EQ(parts[1].content, "gpt-test");
  EXPECT_EQ(parts[2].name, "response_format");
  EXPECT_EQ(parts[2].content, "json");
  EXPECT_EQ(seen.path, "/v1/audio/transcriptions");
}

// A stream as chat-completion services send it: CRLF, comments, keep-alives, a role
// announcement, empty deltas, a usage record, data over two lines, and no end marker.
const char* kTranscriptStream =
    ": connected\r\n\r\n"
    "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\r\n\r\n"
    "data: {\"choices\":[{\"delta\":{\"content\":\" 今天\"}}]}\r\n\r\n"
    ": keep-alive\r\n\r\n"
    "data: {\"choices\":[{\"delta\":{\"content\":\"\"}}]}\r\n\r\n"
    "data: {\"choices\":[{\"delta\":\r\n"
    "data: {\"content\":\"天气好\"}}]}\r\n\r\n"
    "data: {\"choices\":[{\"delta\":{\"content\":null}}]}\r\n\r\n"
    "data: {\"choices\":[],\"usage\":{\"total_tokens\":12}}\r\n\r\n";

// The connection does not set asrStream, so this fixes streaming as the default. The event with
// two data lines is valid JSON only once they are joined, and the text has to be complete although
// no [DONE] arrives.
TEST_F(Service, ChatAudioInputStreamsByDefault) {
  const Provider asr =
      provider_for(loop.url("/v1"), {{"type", "ASR"}, {"protocol", "chat-audio-input"}});
  stream_with(kTranscriptStream);
  auto text = asr.transcribe(bytes_of("RIFF-audio"), "wav");
  ASSERT_TRUE(text) << text.error().display();
  EXPECT_EQ(*text, " 今天天气好");
  const json body = sent();
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["modalities"], json::array({"text"}));
  EXPECT_EQ(body["model"], "gpt-test");
  EXPECT_EQ(body["messages"][0]["role"], "user");
  EXPECT_EQ(body["messages"][0]["content"][0],
            (json{{"input_audio", {{"data", text::base64_encode("RIFF-audio")}, {"format", "wav"}}},
                  {"type", "input_audio"}}));
  // Content order is part of the check: the audio comes first, then the instruction.
  EXPECT_EQ(body["messages"][0]["content"][1],
            (json{{"text", "转写这段录音，只输出转写文字。"}, {"type", "text"}}));
}

// With asrStream false the reply is read as one JSON answer. The data-url encoding puts the media
// type of the format before the base64, so "mp3" gives audio/mpeg and the bytes "ID3" give "SUQz";
// the previous test expects bare base64.
TEST_F(Service, ChatAudioInputWholeReplyAndDataUrl) {
  const Provider asr = provider_for(loop.url("/v1"), {{"type", "ASR"},
                                                      {"protocol", "chat-audio-input"},
                                                      {"asrStream", false},
                                                      {"inputAudioEncoding", "data-url"}});
  answer_with(200, reply("整段"));
  auto text = asr.transcribe(bytes_of("ID3"), "mp3");
  ASSERT_TRUE(text) << text.error().display();
  EXPECT_EQ(*text, "整段");
  const json body = sent();
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(body["messages"][0]["content"][0]["input_audio"]["data"],
            "data:audio/mpeg;base64,SUQz");
}

TEST_F(Service, StreamFailuresWriteTheirDiagnosticLine) {
  const Provider asr =
      provider_for(loop.url("/v1"), {{"type", "ASR"}, {"protocol", "chat-audio-input"}});
  // Builds one event with plain newlines, which complements the CRLF line ends of the transcript
  // above.
  auto delta = [](const std::string& s) {
    return "data: " + json{{"choices", {{{"delta", {{"content", s}}}}}}}.dump() + "\n\n";
  };
  // Two deltas of this size reach the limit, so the extra "b" is the first byte beyond it. The
  // limit thus applies to the joined text and not to a single event.
  const std::string big(kTranscriptLimit / 2, 'a');
  struct Case {
    std::string stream;
    std::string error;
    // False for the blank transcript only: that stream is well formed, so the error is returned
    // without a line on stderr. The ideographic space counts as blank.
    bool diagnostic;
  } cases[] = {
      {delta(" ") + delta("\u3000") + "data: [DONE]\n\n", "服务未返回转写文字", false},
      {delta(big) + delta(big) + delta("b"), "转写文本过长", true},
      {"event: error\ndata: {\"error\":{\"code\":\"rate_limit_exceeded\"}}\n\n",
       "流中错误 · rate_limited", true},
      {"data: {\"error\":{\"code\":\"invalid_api_key\"}}\n\n", "流中错误 · invalid_api_key", true},
      {"data: not json\n\n", "SSE 事件不是有效 JSON", true},
  };
  for (const Case& c : cases) {
    stream_with(c.stream);
    StderrCapture capture;
    auto result = asr.transcribe(bytes_of("a"), "ogg");
    const std::string written = capture.take();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), c.error);
    // The status is 200 because the failure came inside a stream that had already begun. The model
    // appears with its surrounding blanks, whereas request bodies carry it trimmed.
    EXPECT_EQ(written, c.diagnostic ? "model_service protocol=ChatAudioInput "
                                      "path=\"/v1/chat/completions\" model=\" gpt-test \" "
                                      "status=Some(200) body=\"" +
                                          c.error + "\"\n"
                                    : "");
  }

  // Exactly at the limit is accepted.
  stream_with(delta(big) + delta(big));
  auto full = asr.transcribe(bytes_of("a"), "ogg");
  ASSERT_TRUE(full) << full.error().display();
  EXPECT_EQ(full->size(), kTranscriptLimit);
}

}  // namespace
}  // namespace zemta::providers

namespace zemta::providers {
namespace {

// The service sends one event and then falls silent for up to 30 seconds, so a prompt end can only
// come from the cancellation. The bound of 20 seconds lies between the 300 ms delay and that
// silence, which leaves room for a slow machine.
TEST(Cancel, AnAbandonedStreamEndsAtOnceAndLeavesNoLine) {
  zemta::testing::LoopbackServer loop;
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;
  loop.server.Post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider(
        "text/event-stream", [&](std::size_t, httplib::DataSink& sink) {
          const std::string first = "data: {\"choices\":[{\"delta\":{\"content\":\"开头\"}}]}\n\n";
          sink.write(first.data(), first.size());
          std::unique_lock lock(mutex);
          // The predicate covers a release that happens before the wait begins, when the
          // notification alone would be missed.
          cv.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
          return false;
        });
  });
  loop.start();
  const Provider asr =
      testing::provider_for(loop.url("/v1"), {{"type", "ASR"}, {"protocol", "chat-audio-input"}});
  // Taken before the call, because transcribe blocks this thread; the canceller holds its own copy
  // of the handle.
  const net::Cancel cancel = asr.client.cancel();
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel.cancel();
  });
  testing::StderrCapture capture;
  const auto begun = std::chrono::steady_clock::now();
  auto result = asr.transcribe(std::vector<std::uint8_t>{1, 2, 3}, "wav");
  const auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_EQ(capture.take(), "");
  // Joined before the first ASSERT: that macro returns early, and destroying a thread that is
  // still joinable ends the whole program.
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_LT(took, std::chrono::seconds(20));
  {
    std::lock_guard lock(mutex);
    // Set under the lock that the handler's wait uses, so the waiting handler cannot miss the
    // change. Its release spares the server the rest of the 30 seconds.
    released = true;
  }
  cv.notify_all();
}

}  // namespace
}  // namespace zemta::providers
