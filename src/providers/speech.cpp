/*
 * Has a text spoken by the service, hands the audio to a sink as Base64 and returns the
 * milliseconds until the first audio. speech checks the protocol, text and voice, starts a Latency
 * and picks one of two paths. audio_speech gathers a whole file, checks its signature and delivers
 * it as one chunk; chat_audio_output delivers each delta while the stream is still running. Both
 * mark the same Latency, and its value is the result.
 */
#include "providers/speech.hpp"

#include <chrono>
#include <optional>

#include <nlohmann/json.hpp>

#include "providers/sse.hpp"
#include "text/base64.hpp"
#include "text/unicode.hpp"

namespace zemta::providers {
namespace {

// Goes out as the system message ahead of the text, since a chat model could otherwise answer the
// text instead of reading it.
constexpr const char* kReadAloudInstruction = "只朗读用户提供的台词，不回复、不增删。";

using Clock = std::chrono::steady_clock;

// The first-audio latency: empty until the first audio arrives, then written once.
class Latency {
 public:
  Latency() : start_(Clock::now()) {}
  void mark() {
    if (!value_) {
      // The cast drops fractions, so audio after 0.9 ms gives 0. That is still a value, which is
      // why callers test for presence and not for zero.
      value_ = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count());
    }
  }
  const std::optional<std::uint64_t>& value() const { return value_; }

 private:
  Clock::time_point start_;
  std::optional<std::uint64_t> value_;
};

// A format other than "wav" is checked as MP3, so the caller must have narrowed the choice to
// these two.
bool has_signature(std::string_view format, std::string_view audio) {
  if (format == "wav") {
    return audio.size() >= 12 && audio.substr(0, 4) == "RIFF" && audio.substr(8, 4) == "WAVE";
  }
  if (audio.starts_with("ID3")) return true;
  // An MP3 frame opens with eleven set bits: FF FB passes, FF D8 does not. The casts matter where
  // char is signed, as 0xFF would compare as -1.
  return audio.size() >= 2 && static_cast<unsigned char>(audio[0]) == 0xFF &&
         static_cast<unsigned char>(audio[1]) >= 0xE0;
}

// The value at "/choices/0/delta/audio/data" by JSON-pointer rules, if it is a string.
const std::string* audio_delta(const nlohmann::json& event) {
  const nlohmann::json* at = &event;
  // A missing member, an empty array or another type ends the walk with null and no exception,
  // because events without audio are normal in a stream. The result points into `event` and lives
  // no longer than it.
  for (std::string_view token : {"choices", "0", "delta", "audio", "data"}) {
    if (at->is_object()) {
      const auto member = at->find(token);
      if (member == at->end()) return nullptr;
      at = &*member;
    } else if (at->is_array() && token == "0" && !at->empty()) {
      at = &(*at)[0];
    } else {
      return nullptr;
    }
  }
  return at->is_string() ? &at->get_ref<const std::string&>() : nullptr;
}

Result<std::uint64_t> audio_speech(const Provider& provider, std::string_view text,
                                   const std::string& voice, Latency& latency,
                                   const ChunkSink& on_chunk) {
  const ConnectionConfig& config = provider.config;
  const std::string format = config.audio_format.value_or("mp3");
  if (format != "mp3" && format != "wav") return fail(invalid("Audio Speech 支持 MP3 或 WAV 输出"));
  // The voice is sent as a plain string unless the connection asks for the object form, {"id":
  // voice}.
  nlohmann::json voice_value = voice;
  if (config.voice_encoding && *config.voice_encoding == "object")
    voice_value = nlohmann::json{{"id", voice}};

  auto request = provider.request();
  if (!request) return fail(request.error());
  request->json_body(json_text({{"input", std::string(text)},
                                {"model", std::string(text::trim(config.model))},
                                {"response_format", format},
                                {"voice", std::move(voice_value)}}));
  auto response = provider.send(std::move(*request));
  if (!response) return fail(response.error());

  // Marked at the first bytes, not at the end of the download, so the latency is shorter than the
  // wait for the sink's only chunk.
  auto audio = collect_bytes(*response, kSpeechFileLimit, [&] { latency.mark(); });
  if (!audio) return fail(audio.error());
  if (!has_signature(format, *audio)) return fail(invalid("音频解码失败：响应与所选音频格式不符"));
  std::string encoded = text::base64_encode(std::string_view(*audio));
  // clear keeps the capacity, so shrink_to_fit asks for its release before the sink runs. At the
  // size limit, 25,165,824 raw bytes would otherwise stay beside 33,554,432 of Base64.
  audio->clear();
  audio->shrink_to_fit();
  if (auto delivered = on_chunk(std::move(encoded)); !delivered) return fail(delivered.error());
  if (!latency.value()) return fail(invalid("服务未返回可用音频"));
  return *latency.value();
}

Result<std::uint64_t> chat_audio_output(const Provider& provider, std::string_view text,
                                        const std::string& voice, Latency& latency,
                                        const ChunkSink& on_chunk) {
  const ConnectionConfig& config = provider.config;
  const std::string format = config.audio_format.value_or("wav");
  if (format != "wav" && format != "pcm16") return fail(invalid("流式音频输出请选择 WAV 或 PCM16"));

  auto request = provider.request();
  if (!request) return fail(request.error());
  nlohmann::json body = {
      {"audio", {{"format", format}, {"voice", voice}}},
      {"messages", nlohmann::json::array({{{"content", kReadAloudInstruction}, {"role", "system"}},
                                          {{"content", std::string(text)}, {"role", "user"}}})},
      {"modalities", nlohmann::json::array({"text", "audio"})},
      {"model", std::string(text::trim(config.model))},
      {"stream", true},
  };
  request->json_body(json_text(body));
  auto response = provider.send(std::move(*request));
  if (!response) return fail(response.error());

  std::size_t total = 0;
  auto read = sse::read(*response, [&](const nlohmann::json& event) -> Result<bool> {
    const std::string* data = audio_delta(event);
    // Returning false keeps the stream going. An empty delta does not count as first audio.
    if (data == nullptr || data->empty()) return false;
    total += data->size();
    // Counts Base64 characters, so the limit of 50,331,648 stands for 37,748,736 bytes of audio.
    // The delta that crosses it is not delivered, but earlier ones already were.
    if (total > kSpeechStreamLimit) return fail(invalid("流式音频超过大小限制"));
    latency.mark();
    // The sink gets a copy, because the parser reuses the event's strings once this handler
    // returns.
    if (auto delivered = on_chunk(*data); !delivered) return fail(delivered.error());
    return false;
  });
  // An abandoned (cancelled) call writes no line; every other stream failure leaves one.
  if (!read) return fail(provider.stream_failure(read.error()));
  // A stream can end properly without any audio, for instance with text deltas alone; that is a
  // failure here.
  if (!latency.value()) return fail(invalid("服务未返回可用音频"));
  return *latency.value();
}

}  // namespace

Result<std::uint64_t> speech(const Provider& provider, std::string_view text,
                             std::string_view voice, const ChunkSink& on_chunk) {
  const Protocol protocol = provider.protocol;
  if (protocol != Protocol::AudioSpeech && protocol != Protocol::ChatAudioOutput)
    return fail(invalid("请选择 TTS 连接"));
  if (text::is_blank(text) || text::scalar_count(text) > kSpeechTextLimit)
    return fail(invalid("语音文本为空或过长，请按段生成"));
  std::string settled(text::trim(voice));
  // A blank voice falls back to the connection's own. value_or makes a temporary, so the trimmed
  // text is copied into `settled` within this statement.
  if (settled.empty()) settled = text::trim(provider.config.voice.value_or(""));
  if (settled.empty()) return fail(invalid("请填写连接默认音色或本次音色 ID"));

  Latency latency;  // the clock starts once the inputs have passed their checks
  if (protocol == Protocol::AudioSpeech)
    return audio_speech(provider, text, settled, latency, on_chunk);
  return chat_audio_output(provider, text, settled, latency, on_chunk);
}

}  // namespace zemta::providers
