/*
 * Tests speech(), which turns text into audio through a provider, against a local scripted
 * TtsService. Each test scripts the service's answer, builds a Provider from Options with
 * make_provider, and passes speech() a sink that receives the audio. A plain TTS connection
 * fetches a whole file and delivers it as one Base64 chunk; the chat-audio-output protocol
 * forwards the deltas of an event stream as they come. Checks cover the request sent, the chunks
 * delivered, the error or latency returned and, for streams, the diagnostic line on stderr.
 */
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "providers/speech.hpp"
#include "text/base64.hpp"
#include "tts_service.hpp"

namespace zemta::providers {
namespace {

using std::chrono::milliseconds;
using testing::audio_event;
using testing::kDone;
using testing::Piece;
using testing::text_event;
using testing::TtsService;

// An unset optional leaves its key out of the connection entry, which is not the same as an empty
// string: with chat-audio-output an absent format becomes "wav", while an empty one is refused.
struct Options {
  std::string type = "TTS";
  std::optional<std::string> protocol;  // document name
  std::optional<std::string> format;
  std::optional<std::string> voice = "alloy";
  std::optional<std::string> encoding;
  // The spaces are deliberate test input: request bodies carry "tts-1", while the diagnostic line
  // shows the name with its spaces.
  std::string model = " tts-1 ";
};

// Builds the provider by way of read_connection_config, so the options pass through the reading of
// a connection entry. It throws on failure because GoogleTest's ASSERT macros cannot be used in a
// function that returns a value; the exception fails the test.
Provider make_provider(const std::string& url, const Options& o,
                       net::Timeouts timeouts = net::kServiceTimeouts) {
  nlohmann::json entry = {{"id", "c1"}, {"url", url}, {"model", o.model}, {"type", o.type}};
  if (o.protocol) entry["protocol"] = *o.protocol;
  if (o.format) entry["audioFormat"] = *o.format;
  if (o.voice) entry["voice"] = *o.voice;
  if (o.encoding) entry["voiceEncoding"] = *o.encoding;
  auto config = read_connection_config(entry);
  if (!config) throw std::runtime_error(config.error().display());
  auto provider = Provider::create(std::move(*config), "sk-test", timeouts);
  if (!provider) throw std::runtime_error(provider.error().display());
  return std::move(*provider);
}

const Options kStreamed = {.protocol = "chat-audio-output"};

// The sink holds a pointer to this object, so the object must stay in place and outlive the call
// that uses the sink.
struct Collected {
  std::vector<std::string> chunks;
  ChunkSink sink() {
    return [this](std::string chunk) -> Result<void> {
      chunks.push_back(std::move(chunk));
      return {};
    };
  }
};

std::string repeat(const std::string& unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(Speech, InputChecksRefuseBeforeAnyRequest) {
  TtsService service;
  struct Case {
    Options options;
    std::string text;
    std::string voice;
    std::string message;
  };
  // 20,001 characters untrimmed. Built by appending: GCC 12 at -O3 reports a false -Wrestrict
  // inside basic_string for `" " + std::string`.
  std::string too_long = " ";
  // One space, 19,999 characters and one space make 20,001. Trimmed, the text would fit the limit
  // of 20,000, so its refusal shows that the length is taken before trimming.
  too_long += repeat("字", 19'999);
  too_long += ' ';
  // Besides the messages, the cases fix finer rules: a text of nothing but white space, U+3000
  // included, counts as empty; a voice of only spaces counts as missing; and format names are
  // case-sensitive, so "MP3" is refused.
  const Case cases[] = {
      {{.type = "LLM"}, "你好", "", "请选择 TTS 连接"},
      {{.type = "ASR", .protocol = "chat-audio-input"}, "你好", "", "请选择 TTS 连接"},
      {{}, " \n\t\u3000", "", "语音文本为空或过长，请按段生成"},
      {{}, "", "", "语音文本为空或过长，请按段生成"},
      {{}, too_long, "", "语音文本为空或过长，请按段生成"},
      {{.voice = std::nullopt}, " ", " ", "语音文本为空或过长，请按段生成"},  // text first
      {{.voice = std::nullopt}, "你好", " \t", "请填写连接默认音色或本次音色 ID"},
      {{.voice = "  "}, "你好", "", "请填写连接默认音色或本次音色 ID"},
      {{.format = "pcm16"}, "你好", "", "Audio Speech 支持 MP3 或 WAV 输出"},
      {{.format = "MP3"}, "你好", "", "Audio Speech 支持 MP3 或 WAV 输出"},
      {{.protocol = "chat-audio-output", .format = "mp3"},
       "你好",
       "",
       "流式音频输出请选择 WAV 或 PCM16"},
      {{.protocol = "chat-audio-output", .format = ""},
       "你好",
       "",
       "流式音频输出请选择 WAV 或 PCM16"},
  };
  for (const auto& c : cases) {
    Collected out;
    const auto result =
        speech(make_provider(service.url(), c.options), c.text, c.voice, out.sink());
    ASSERT_FALSE(result.has_value()) << c.message;
    EXPECT_EQ(result.error(), AppError::invalid(c.message));
    EXPECT_TRUE(out.chunks.empty());
  }
  // One service serves all the cases, so a zero here covers every one of them.
  EXPECT_EQ(service.requests(), 0);
}

const std::string kMp3 = "ID3\x04\x00\x00\x00\x00\x00\x00 mp3 frames";
// The explicit length of 16 keeps the zero bytes in the header; without it the string would end at
// the first of them. With the 20 filler bytes the file has 36.
const std::string kWav = std::string("RIFF\x24\x00\x00\x00WAVEfmt ", 16) + std::string(20, '\x01');

TEST(Speech, AudioSpeechSendsOneRequestAndDeliversTheFileAsOneChunk) {
  TtsService service;
  struct Case {
    Options options;
    std::string voice;
    std::string file;
    std::string body_voice;  // JSON of the "voice" member
    std::string format;
  };
  // An empty call voice falls back to the connection's "alloy", and a given one is trimmed, so "
  // nova " is sent as "nova". Only the exact encoding "object" wraps the voice as {"id":...};
  // "Object" leaves it a plain string.
  const Case cases[] = {
      {{}, "", kMp3, R"("alloy")", "mp3"},
      {{.format = "wav"}, "  nova ", kWav, R"("nova")", "wav"},
      {{.encoding = "object"}, "", kMp3, R"({"id":"alloy"})", "mp3"},
      {{.voice = std::nullopt, .encoding = "Object"}, "echo", kMp3, R"("echo")", "mp3"},
      {{.encoding = "string"}, "", kMp3, R"("alloy")", "mp3"},
  };
  for (const auto& c : cases) {
    // The WAV case is served as audio/mpeg too, so the declared content type must not decide
    // whether a file is accepted.
    service.answer({{milliseconds(0), c.file}}, "audio/mpeg");
    Collected out;
    const auto result =
        speech(make_provider(service.url(), c.options), "  第一页。\n", c.voice, out.sink());
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(out.chunks, std::vector<std::string>{text::base64_encode(c.file)});
    EXPECT_EQ(service.last_path(), "/v1/audio/speech");
    EXPECT_EQ(service.authorization(), "Bearer sk-test");
    // Compared as text, so the order of the members counts as well. The input keeps its spaces and
    // line break, while the model name is trimmed.
    EXPECT_EQ(service.last_body(),
              R"({"input":"  第一页。\n","model":"tts-1","response_format":")" + c.format +
                  R"(","voice":)" + c.body_voice + "}");
  }
}

TEST(Speech, AudioSpeechAcceptsTheLongestText) {
  TtsService service;
  service.answer({{milliseconds(0), kMp3}}, "audio/mpeg");
  // Three bytes per character, so a limit counted in bytes would refuse this text. Together with
  // the refused 20,001 characters it fixes the limit at exactly 20,000.
  const std::string text = repeat("字", 20'000);  // 60,000 bytes
  Collected out;
  ASSERT_TRUE(speech(make_provider(service.url(), {}), text, "", out.sink()).has_value());
  EXPECT_EQ(nlohmann::json::parse(service.last_body())["input"], text);
}

TEST(Speech, AudioSpeechTestsTheFormatsSignature) {
  TtsService service;
  struct Case {
    std::string format;
    std::string file;
    bool accepted;
  };
  // An MP3 passes with "ID3" or with 0xFF and a second byte whose top three bits are set: 0xE0 and
  // 0xFB pass, 0xD0 does not, and a lone 0xFF is too short. For WAV the first 12 bytes, through
  // "WAVE", are enough.
  const Case cases[] = {
      {"mp3", "ID3", true},
      {"mp3", "\xFF\xFB\x90\x00", true},
      {"mp3", "\xFF\xE0", true},
      {"mp3", "\xFF\xD0\x90\x00", false},
      {"mp3", "\xFF", false},
      {"mp3", kWav, false},
      {"wav", kWav.substr(0, 12), true},
      {"wav", "RIFF\x24\x00\x00\x00WAVXfmt ", false},
      {"wav", "RIFF\x24\x00\x00\x00WAV", false},  // 11 bytes
      {"wav", kMp3, false},
      {"wav", "<html>error</html>", false},
  };
  for (const auto& c : cases) {
    // A neutral content type leaves only the bytes to judge the file by.
    service.answer({{milliseconds(0), c.file}}, "application/octet-stream");
    Collected out;
    const auto result =
        speech(make_provider(service.url(), {.format = c.format}), "hi", "", out.sink());
    EXPECT_EQ(result.has_value(), c.accepted)
        << c.format << " " << ::testing::PrintToString(c.file);
    if (!c.accepted) {
      EXPECT_EQ(result.error(), AppError::invalid("音频解码失败：响应与所选音频格式不符"));
      // The signature has to be tested before delivery, or the sink would already hold part of a
      // bad file.
      EXPECT_TRUE(out.chunks.empty());
    }
  }
}

TEST(Speech, AudioSpeechFileLimitIsExactly24MiB) {
  TtsService service;
  // The limit itself is still allowed; one byte more must fail.
  for (const std::size_t size : {kSpeechFileLimit, kSpeechFileLimit + 1}) {
    // The "ID3" signature takes three of the bytes, so the filler is three shorter and the file
    // has exactly the wanted size.
    std::string file = "ID3" + std::string(size - 3, '\x55');
    // Sent in pieces, as a service streams a large file.
    std::vector<Piece> pieces;
    // Steps of 1 MiB: a file of 24 MiB goes out in 24 pieces, and the one that is a byte longer
    // needs a 25th piece holding that single byte.
    for (std::size_t at = 0; at < file.size(); at += 1 << 20)
      pieces.push_back({milliseconds(0), file.substr(at, 1 << 20)});
    service.answer(std::move(pieces), "audio/mpeg");
    Collected out;
    const auto result = speech(make_provider(service.url(), {}), "hi", "", out.sink());
    if (size == kSpeechFileLimit) {
      ASSERT_TRUE(result.has_value()) << result.error().display();
      ASSERT_EQ(out.chunks.size(), 1u);
      EXPECT_EQ(out.chunks[0], text::base64_encode(file));
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), AppError::invalid("服务响应超过大小限制"));
      EXPECT_TRUE(out.chunks.empty());
    }
  }
}

TEST(Speech, StreamForwardsEveryAudioDeltaAsReceived) {
  TtsService service;
  // This event carries only a role and ends its lines with CRLF, while the usage event further
  // down uses bare LF. Both line endings must be understood, and neither event may yield a chunk.
  std::vector<Piece> script = {
      {milliseconds(0), "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\r\n\r\n"}};
  std::vector<std::string> deltas;
  for (int i = 0; i < 200; ++i) {
    // Passed on untouched, even where it is not valid Base64.
    deltas.push_back(i == 7 ? "not base64!"
                            : text::base64_encode(std::string(64 + i, static_cast<char>(i))));
    // A 15 ms pause before every twentieth delta spreads the stream over time, so it does not
    // arrive in one go.
    script.push_back({milliseconds(i % 20 == 0 ? 15 : 0), audio_event(deltas.back())});
    // After deltas 0, 50, 100 and 150 come a transcript and an empty audio delta. Neither is added
    // to the expected list, so forwarding one would make the comparison fail.
    if (i % 50 == 0)
      script.push_back({milliseconds(0), text_event("transcript") + audio_event("")});
  }
  script.push_back(
      {milliseconds(0), "data: {\"choices\":[],\"usage\":{\"total_tokens\":9}}\n\n" + kDone});
  service.answer(script);
  Collected out;
  ::testing::internal::CaptureStderr();
  const auto result =
      speech(make_provider(service.url(), kStreamed), " 你好 ", " shimmer ", out.sink());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(result.has_value()) << result.error().display();
  // Equality checks order, count and content together: 200 deltas in, the same 200 chunks out.
  EXPECT_EQ(out.chunks, deltas);
  EXPECT_EQ(service.last_path(), "/v1/chat/completions");
  // The options set no format, so the "wav" here is the default. The voice is trimmed, but the
  // text keeps its spaces.
  EXPECT_EQ(
      service.last_body(),
      R"({"audio":{"format":"wav","voice":"shimmer"},"messages":[)"
      R"({"content":"只朗读用户提供的台词，不回复、不增删。","role":"system"},)"
      R"({"content":" 你好 ","role":"user"}],"modalities":["text","audio"],"model":"tts-1","stream":true})");
}

TEST(Speech, StreamWithoutAudioEndsWithNoUsableAudio) {
  TtsService service;
  // The stream ends properly with the done marker, yet an empty audio delta does not count as
  // audio, so the call must still fail.
  service.answer({{milliseconds(0), text_event("只有文字") + audio_event("") + kDone}});
  Collected out;
  const auto result =
      speech(make_provider(service.url(), {.protocol = "chat-audio-output", .format = "pcm16"}),
             "hi", "", out.sink());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), AppError::invalid("服务未返回可用音频"));
}

TEST(Speech, StreamFailuresWriteTheDiagnosticLineWithStatus200) {
  // The status is 200 because these failures come after the response has started well.
  const std::string line_prefix =
      R"(model_service protocol=ChatAudioOutput path="/v1/chat/completions" model=" tts-1 " status=Some(200) body=)";
  TtsService service;

  {  // A failed delivery on the third delta: two chunks delivered, the caller's error back.
    std::vector<Piece> script;
    // Five deltas are on offer but the third delivery fails, so the count must stop at 3: nothing
    // is delivered after a refusal.
    for (int i = 0; i < 5; ++i)
      script.push_back({milliseconds(0), audio_event("QUFB" + std::to_string(i))});
    service.answer(script);
    int calls = 0;
    ::testing::internal::CaptureStderr();
    const auto result =
        speech(make_provider(service.url(), kStreamed), "hi", "", [&](std::string) -> Result<void> {
          if (++calls == 3) return fail(AppError::window("page gone"));
          return {};
        });
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              line_prefix + "\"stream_delivery_failed\"\n");
    ASSERT_FALSE(result.has_value());
    // The sink's own error comes back unchanged; only the diagnostic line names it a failed
    // delivery.
    EXPECT_EQ(result.error(), AppError::window("page gone"));
    EXPECT_EQ(calls, 3);
  }
  {  // An error event after some audio.
    // The service's code "rate_limit_exceeded" is reported as "rate_limited", both in the log and
    // in the error returned.
    service.answer({{milliseconds(0), audio_event("QUFB")},
                    {milliseconds(0),
                     "event: error\ndata: {\"error\":{\"code\":\"rate_limit_exceeded\"}}\n\n"}});
    Collected out;
    ::testing::internal::CaptureStderr();
    const auto result = speech(make_provider(service.url(), kStreamed), "hi", "", out.sink());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              line_prefix + "\"流中错误 · rate_limited\"\n");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), AppError::invalid("流中错误 · rate_limited"));
    // Audio delivered before the error is not taken back, so a caller can hold chunks from a call
    // that failed.
    EXPECT_EQ(out.chunks, std::vector<std::string>{"QUFB"});
  }
  {  // Still streaming when the (shortened) total time-out ends the exchange.
    // The end marker is due only after 10 seconds, far past the 800 ms allowed in all.
    service.answer({{milliseconds(0), audio_event("QUFB")}, {milliseconds(10'000), kDone}});
    Collected out;
    ::testing::internal::CaptureStderr();
    const auto started = std::chrono::steady_clock::now();
    const auto result =
        speech(make_provider(service.url(), kStreamed, {milliseconds(10'000), milliseconds(800)}),
               "hi", "", out.sink());
    // Below the 10 seconds of the script, so a call that waited for the end marker would fail
    // here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(8'000));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), line_prefix + "\"流式响应中断\"\n");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), AppError::invalid("流式响应中断"));
    EXPECT_EQ(out.chunks.size(), 1u);
  }
}

TEST(Speech, StreamedAudioIsLimitedTo48MiBInAll) {
  TtsService service;
  // 48 MiB is 50,331,648: twelve deltas make 48,000,000 and thirteen make 52,000,000. The Base64
  // text is what counts, since thirteen deltas decoded would be only 39,000,000 bytes and would
  // fit.
  const std::string delta(4'000'000, 'A');  // 12 of them fit, the 13th passes the limit
  std::vector<Piece> script(13, Piece{milliseconds(0), audio_event(delta)});
  script.push_back({milliseconds(0), kDone});
  service.answer(script);
  std::size_t delivered = 0;
  ::testing::internal::CaptureStderr();
  const auto result = speech(make_provider(service.url(), kStreamed), "hi", "",
                             [&](std::string chunk) -> Result<void> {
                               // Adds one only for a chunk equal to the whole delta, so a
                               // shortened chunk would not be counted.
                               delivered += chunk == delta;
                               return {};
                             });
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              ::testing::HasSubstr("body=\"流式音频超过大小限制\""));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), AppError::invalid("流式音频超过大小限制"));
  // The delta that passes the limit is not delivered, while the twelve before it have already gone
  // out.
  EXPECT_EQ(delivered, 12u);
}

TEST(Speech, LatencyMarksTheFirstAudioOnly) {
  TtsService service;
  for (const Options& options : {Options{}, kStreamed}) {
    // Only kStreamed sets a protocol, so this picks an event stream for it and a plain file for
    // the default options.
    if (options.protocol) {
      // The first audio is due after 1,500 ms and the second after 3,000 ms, so the latency
      // returned tells which of them was timed.
      service.answer({{milliseconds(1'500), audio_event("QUFB")},
                      {milliseconds(1'500), audio_event("QkJC")},
                      {milliseconds(0), kDone}});
    } else {
      service.answer(
          {{milliseconds(1'500), kMp3.substr(0, 4)}, {milliseconds(1'500), kMp3.substr(4)}},
          "audio/mpeg");
    }
    Collected out;
    const auto result = speech(make_provider(service.url(), options), "hi", "", out.sink());
    ASSERT_TRUE(result.has_value()) << result.error().display();
    // About 1,500: never less, and far from the 3,000 that the last piece would give.
    EXPECT_GE(*result, 1'500u);
    EXPECT_LT(*result, 2'700u);
  }
}

TEST(Speech, CancellingTheProviderAbandonsTheCallAtOnce) {
  TtsService service;
  // Without the cancellation this stream would stay open for a minute after its first delta.
  service.answer({{milliseconds(0), audio_event("QUFB")}, {milliseconds(60'000), kDone}});
  // Named rather than passed as a temporary, because the cancelling thread uses the same provider
  // while speech() runs.
  const Provider provider = make_provider(service.url(), kStreamed);
  Collected out;
  std::thread canceller([&] {
    // Leaves time for the first delta to be delivered, so the cancellation falls in the middle of
    // the stream.
    std::this_thread::sleep_for(milliseconds(300));
    provider.client.cancel().cancel();
  });
  ::testing::internal::CaptureStderr();
  const auto started = std::chrono::steady_clock::now();
  const auto result = speech(provider, "hi", "", out.sink());
  // The thread refers to local variables, so it must have finished before they go; destroying a
  // thread that was not joined would also end the program.
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(10'000));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // an abandoned call leaves no line
  EXPECT_FALSE(result.has_value());
  EXPECT_EQ(out.chunks, std::vector<std::string>{"QUFB"});
  // Returning early is not enough: the service must also see the connection closed, or the request
  // would live on after the call.
  EXPECT_TRUE(service.wait_for_hang_up(milliseconds(10'000)));
}

}  // namespace
}  // namespace zemta::providers
