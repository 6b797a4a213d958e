// Text completion and transcription.

#include <array>

#include "providers/provider.hpp"
#include "providers/sse.hpp"
#include "text/base64.hpp"
#include "text/unicode.hpp"

namespace zemta::providers {

namespace {

constexpr std::string_view kTranscribeInstruction = "转写这段录音，只输出转写文字。";

struct AudioFormat {
  std::string_view name;
  std::string_view media_type;
};

// Names are matched exactly, so "WAV" is not found. The media type sent to the service comes from
// this table and not from the caller.
constexpr std::array<AudioFormat, 6> kAudioFormats{{
    {"wav", "audio/wav"},
    {"mp3", "audio/mpeg"},
    {"m4a", "audio/mp4"},
    {"ogg", "audio/ogg"},
    {"webm", "audio/webm"},
    {"flac", "audio/flac"},
}};

// Turns the parser's exception into a failed Result, so a malformed answer does not throw through
// the provider's methods.
Result<nlohmann::json> parse_answer(const std::string& bytes) {
  try {
    return nlohmann::json::parse(bytes);
  } catch (const nlohmann::json::exception& error) {
    return fail(AppError(error));
  }
}

// Reads a whole JSON answer and takes the text at `pointer`.
Result<std::string> answer_text(net::Response& response, std::string_view pointer) {
  auto bytes = read_bytes(response, kJsonAnswerLimit);
  if (!bytes) return fail(bytes.error());
  auto value = parse_answer(*bytes);
  if (!value) return fail(value.error());
  return extract_text(*value, pointer);
}

}  // namespace

// Protocol, roles and size are checked before a request is made, so a refused call sends nothing.
// The answer is asked for in one piece (`stream` is false) and read whole.
Result<std::string> Provider::complete(const std::vector<Message>& messages) const {
  if (protocol != Protocol::ChatCompletions) return fail(invalid("请选择 LLM 连接"));
  // Counted in bytes, not characters: a Chinese character usually weighs three. Role names are
  // left out of the sum.
  std::size_t content_bytes = 0;
  bool valid = !messages.empty();
  for (const Message& message : messages) {
    content_bytes += message.content.size();
    if (message.role != "system" && message.role != "user" && message.role != "assistant") {
      valid = false;
    }
  }
  // An empty list is refused; a sum of exactly `kMessageContentLimit` still passes.
  if (!valid || content_bytes > kMessageContentLimit) {
    return fail(invalid("消息无效或上下文过大"));
  }
  auto request = this->request();
  if (!request) return fail(request.error());
  nlohmann::json list = nlohmann::json::array();
  for (const Message& message : messages) list.push_back(to_json(message));
  nlohmann::json body{{"messages", std::move(list)},
                      {"model", std::string(text::trim(config.model))},
                      {"stream", false}};
  request->json_body(json_text(body));
  auto response = send(std::move(*request));
  if (!response) return fail(response.error());
  // The text of the first choice: {"choices":[{"message":{"content":"hi"}}]} gives "hi".
  return answer_text(*response, "/choices/0/message/content");
}

// Takes one of two routes after checking audio and format. AudioTranscriptions uploads the raw
// bytes as a multipart form and reads `/text`; ChatAudioInput puts the audio as base64 into a chat
// message and reads the answer either whole or as a stream of events. Any other protocol is
// refused.
Result<std::string> Provider::transcribe(std::span<const std::uint8_t> audio,
                                         std::string_view format) const {
  // The limit applies to the raw bytes. On the chat route base64 turns every 3 bytes into 4
  // characters, so the body sent is about a third larger.
  if (audio.empty() || audio.size() > kAudioUploadLimit) {
    return fail(invalid("请选择 12 MB 以内的音频文件"));
  }
  // Points into the static table, so it stays valid for the whole call.
  const AudioFormat* known = nullptr;
  for (const AudioFormat& f : kAudioFormats) {
    if (f.name == format) known = &f;
  }
  if (!known) return fail(invalid("音频格式不支持"));
  const std::string model(text::trim(config.model));

  if (protocol == Protocol::AudioTranscriptions) {
    std::vector<net::FormPart> parts;
    // The file name is built from the table's entry: "wav" gives "recording.wav".
    parts.push_back({"file", std::string(reinterpret_cast<const char*>(audio.data()), audio.size()),
                     "recording." + std::string(known->name), std::string(known->media_type)});
    parts.push_back({"model", model, std::nullopt, std::nullopt});
    parts.push_back({"response_format", "json", std::nullopt, std::nullopt});
    if (!net::valid_media_type(known->media_type)) return fail(invalid("音频类型无效"));
    auto request = this->request();
    if (!request) return fail(request.error());
    if (!request->multipart_body(std::move(parts))) return fail(invalid("音频类型无效"));
    auto response = send(std::move(*request));
    if (!response) return fail(response.error());
    return answer_text(*response, "/text");
  }
  if (protocol != Protocol::ChatAudioInput) return fail(invalid("请选择 ASR 连接"));

  // A connection that leaves the setting out is streamed.
  const bool stream = config.asr_stream.value_or(true);
  std::string data = text::base64_encode(audio);
  // With "data-url", three zero bytes of wav become "data:audio/wav;base64,AAAA". Any other value,
  // or none, sends the bare "AAAA".
  if (config.input_audio_encoding == "data-url") {
    data = "data:" + std::string(known->media_type) + ";base64," + data;
  }
  auto request = this->request();
  if (!request) return fail(request.error());
  nlohmann::json content = nlohmann::json::array();
  content.push_back({{"input_audio", {{"data", std::move(data)}, {"format", std::string(format)}}},
                     {"type", "input_audio"}});
  content.push_back({{"text", kTranscribeInstruction}, {"type", "text"}});
  nlohmann::json body{
      {"messages", nlohmann::json::array({{{"content", std::move(content)}, {"role", "user"}}})},
      {"modalities", nlohmann::json::array({"text"})},
      {"model", model},
      {"stream", stream}};
  request->json_body(json_text(body));
  // The tree still holds the whole base64 audio; it is dropped here so that it does not stay in
  // memory while the service works on the request.
  body = nullptr;
  auto response = send(std::move(*request));
  if (!response) return fail(response.error());

  if (!stream) {
    return answer_text(*response, "/choices/0/message/content");
  }

  std::string transcript;
  static const nlohmann::json::json_pointer kDelta("/choices/0/delta/content");
  // Joins the text pieces in the order the events arrive. An event without a string at `kDelta`,
  // such as one that carries only a role, adds nothing and is not an error.
  auto read = sse::read(*response, [&](const nlohmann::json& event) -> Result<bool> {
    const nlohmann::json* delta = nullptr;
    // An event in which the pointer cannot be resolved counts as one without text, so its odd
    // shape does not end the transcription.
    try {
      if (event.contains(kDelta)) delta = &event.at(kDelta);
    } catch (const nlohmann::json::exception&) {
      delta = nullptr;
    }
    if (delta && delta->is_string()) {
      const std::string& piece = delta->get_ref<const std::string&>();
      // Checked before appending, so the transcript never grows past the limit. Going over fails
      // the whole call; no shortened text is returned.
      if (transcript.size() + piece.size() > kTranscriptLimit) {
        return fail(invalid("转写文本过长"));
      }
      transcript += piece;
    }
    return false;
  });
  // A stream that breaks off loses the pieces gathered so far: the caller gets the error, not a
  // partial transcript.
  if (!read) return fail(stream_failure(read.error()));
  // A stream can end normally and still have brought nothing, or only whitespace.
  if (text::is_blank(transcript)) return fail(invalid("服务未返回转写文字"));
  return transcript;
}

}  // namespace zemta::providers
