/*
 * Turns untyped JSON into connection settings and chat messages, maps protocols to their names and
 * paths, and checks service addresses. One table serves the protocols both ways: indexed by enum
 * value for path and variant, searched by name while a configuration is read. Reading stops at the
 * first bad field with an error that names the field and its record; keys nobody asks for are
 * ignored. It checks the shape of the JSON only: whether type and protocol fit together is settled
 * when `protocol()` is called, and the address by `validated_endpoint`.
 */
#include "providers/config.hpp"

#include <array>

namespace zemta::providers {

namespace {

// `name` is the spelling accepted in a configuration's "protocol" field. `path` has no leading
// slash, which suits the trailing slash `validated_endpoint` puts on the base address.
struct ProtocolRow {
  Protocol protocol;
  std::string_view variant;
  std::string_view name;
  std::string_view path;
};

// The rows must stand in the order of the enumerators' values, because `row` uses the value as an
// index. A row out of place would silently give one protocol the path of another. Two protocols
// may share a path, so a path does not identify its protocol.
constexpr std::array<ProtocolRow, 5> kProtocols{{
    {Protocol::ChatCompletions, "ChatCompletions", "chat-completions", "chat/completions"},
    {Protocol::AudioTranscriptions, "AudioTranscriptions", "audio-transcriptions",
     "audio/transcriptions"},
    {Protocol::ChatAudioInput, "ChatAudioInput", "chat-audio-input", "chat/completions"},
    {Protocol::AudioSpeech, "AudioSpeech", "audio-speech", "audio/speech"},
    {Protocol::ChatAudioOutput, "ChatAudioOutput", "chat-audio-output", "chat/completions"},
}};

// The index is not checked, so every enumerator needs its row in the table.
const ProtocolRow& row(Protocol protocol) {
  return kProtocols[static_cast<std::size_t>(protocol)];
}

// Describes a value for a type error. Scalars are shown with their content, so 5 gives "integer
// `5`"; arrays and objects are named by kind alone, which keeps a large one out of the message.
std::string kind_name(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case nlohmann::json::value_t::string:
      // With the default handler `dump` throws on invalid UTF-8; `replace` substitutes the bad
      // bytes, so that describing an error cannot itself fail on them.
      return "string " + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

AppError reader_error(std::string message) {
  return AppError::json(std::move(message));
}

// Typed access to the fields of one JSON object. It keeps a reference to the object, which must
// outlive the reader, and a copy of the record's name for messages. Callers check `is_object`
// first: on any other kind of value `find` comes back empty-handed, and the error would wrongly
// speak of a missing field.
class ObjectReader {
 public:
  ObjectReader(const nlohmann::json& object, std::string_view record)
      : object_(object), record_(record) {}

  // Only an absent key is reported as missing; a null is a wrong type. An empty string is
  // accepted.
  Result<std::string> required_text(const char* key) const {
    const auto it = object_.find(key);
    if (it == object_.end()) {
      return fail(reader_error("missing field `" + std::string(key) + "` in " + record_));
    }
    if (!it->is_string()) return fail(wrong_type(key, *it, "a string"));
    return it->get<std::string>();
  }

  // Absent and null both give an empty optional, but a wrong type still fails: 5 under "voice"
  // gives "invalid type: integer `5`, expected a string for field `voice` in struct
  // ConnectionConfig".
  Result<std::optional<std::string>> optional_text(const char* key) const {
    const auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return fail(wrong_type(key, *it, "a string"));
    return std::optional<std::string>(it->get<std::string>());
  }

  Result<std::optional<bool>> optional_bool(const char* key) const {
    const auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return std::optional<bool>();
    if (!it->is_boolean()) return fail(wrong_type(key, *it, "a boolean"));
    return std::optional<bool>(it->get<bool>());
  }

 private:
  AppError wrong_type(const char* key, const nlohmann::json& found, const char* expected) const {
    return reader_error("invalid type: " + kind_name(found) + ", expected " + expected +
                        " for field `" + key + "` in " + record_);
  }

  const nlohmann::json& object_;
  std::string record_;
};

}  // namespace

std::string_view protocol_path(Protocol protocol) {
  return row(protocol).path;
}
std::string_view protocol_variant(Protocol protocol) {
  return row(protocol).variant;
}

// `type` decides which protocols are allowed and which one is the default. For "ASR", no choice
// gives AudioTranscriptions, ChatAudioInput is taken as chosen, and AudioSpeech fails. The type is
// compared exactly, so "asr" fails as well.
Result<Protocol> ConnectionConfig::protocol() const {
  const AppError mismatch = AppError::invalid("协议与连接能力不匹配");
  auto pick = [&](Protocol fallback, std::initializer_list<Protocol> allowed) -> Result<Protocol> {
    if (!protocol_choice) return fallback;
    for (Protocol p : allowed) {
      if (p == *protocol_choice) return p;
    }
    return fail(mismatch);
  };
  if (type == "LLM") return pick(Protocol::ChatCompletions, {Protocol::ChatCompletions});
  if (type == "ASR") {
    return pick(Protocol::AudioTranscriptions,
                {Protocol::AudioTranscriptions, Protocol::ChatAudioInput});
  }
  if (type == "TTS") {
    return pick(Protocol::AudioSpeech, {Protocol::AudioSpeech, Protocol::ChatAudioOutput});
  }
  return fail(mismatch);
}

Result<ConnectionConfig> read_connection_config(const nlohmann::json& value) {
  static const std::string kRecord = "struct ConnectionConfig";
  if (!value.is_object()) {
    return fail(reader_error("invalid type: " + kind_name(value) + ", expected " + kRecord));
  }
  const ObjectReader reader(value, kRecord);
  ConnectionConfig config;
// Returns from the enclosing function on failure, so it can be used only where a Result is
// returned. The braces keep `read` local, which lets the macro appear many times in one function.
#define ZEMTA_READ(target, call)          \
  {                                       \
    auto read = call;                     \
    if (!read) return fail(read.error()); \
    target = std::move(*read);            \
  }
  ZEMTA_READ(config.id, reader.required_text("id"));
  ZEMTA_READ(config.url, reader.required_text("url"));
  ZEMTA_READ(config.model, reader.required_text("model"));
  ZEMTA_READ(config.type, reader.required_text("type"));
  std::optional<std::string> protocol;
  ZEMTA_READ(protocol, reader.optional_text("protocol"));
  if (protocol) {
    // A name that matches no row leaves `protocol_choice` empty, and the test after the loop takes
    // that as unknown. A configuration without a protocol skips all this and gets its type's
    // default later.
    for (const ProtocolRow& r : kProtocols) {
      if (r.name == *protocol) config.protocol_choice = r.protocol;
    }
    if (!config.protocol_choice) {
      std::string names;
      for (const ProtocolRow& r : kProtocols) {
        names += (names.empty() ? "`" : ", `") + std::string(r.name) + "`";
      }
      return fail(reader_error("unknown variant " + nlohmann::json(*protocol).dump() +
                               " for field `protocol` in " + kRecord + ", expected one of " +
                               names));
    }
  }
  ZEMTA_READ(config.voice, reader.optional_text("voice"));
  ZEMTA_READ(config.audio_format, reader.optional_text("audioFormat"));
  ZEMTA_READ(config.voice_encoding, reader.optional_text("voiceEncoding"));
  ZEMTA_READ(config.asr_stream, reader.optional_bool("asrStream"));
  ZEMTA_READ(config.input_audio_encoding, reader.optional_text("inputAudioEncoding"));
  return config;
}

// The role is taken as any string here; `Provider::complete` is what limits it to system, user and
// assistant.
Result<Message> read_message(const nlohmann::json& value) {
  static const std::string kRecord = "struct Message";
  if (!value.is_object()) {
    return fail(reader_error("invalid type: " + kind_name(value) + ", expected " + kRecord));
  }
  const ObjectReader reader(value, kRecord);
  Message message;
  ZEMTA_READ(message.role, reader.required_text("role"));
  ZEMTA_READ(message.content, reader.required_text("content"));
#undef ZEMTA_READ
  return message;
}

// All or nothing: the first bad element fails the whole list, and the error does not say which
// element it was. An empty array gives an empty list.
Result<std::vector<Message>> read_messages(const nlohmann::json& value) {
  if (!value.is_array()) {
    return fail(reader_error("invalid type: " + kind_name(value) + ", expected a sequence"));
  }
  std::vector<Message> messages;
  messages.reserve(value.size());
  for (const nlohmann::json& element : value) {
    auto message = read_message(element);
    if (!message) return fail(message.error());
    messages.push_back(std::move(*message));
  }
  return messages;
}

nlohmann::json to_json(const Message& message) {
  return nlohmann::json{{"content", message.content}, {"role", message.role}};
}

// Gives back the parsed address with its path ending in a slash, or an error worded for the user.
Result<text::Url> validated_endpoint(std::string_view address) {
  auto url = text::parse_url(address);
  if (!url) return fail(AppError::invalid("请填写完整服务地址，例如 https://api.example.com/v1"));
  const std::string host = url->hostname();
  // Only these three spellings count as this machine. Plain HTTP to another host is refused, even
  // one on the local network.
  const bool local = host == "localhost" || host == "127.0.0.1" || host == "[::1]";
  if (url->scheme() != "https" && !(url->scheme() == "http" && local)) {
    return fail(AppError::invalid("云端服务请使用 HTTPS，本机服务可使用 HTTP"));
  }
  if (url->has_credentials() || url->query() || url->fragment()) {
    return fail(AppError::invalid("服务地址不能包含凭据、查询参数或片段"));
  }
  // An empty segment adds just the slash: "/v1" becomes "/v1/". By the rules of URL resolution, a
  // relative path joined to "/v1" would replace "v1", while one joined to "/v1/" is placed after
  // it.
  if (!url->pathname().ends_with("/")) url->append_path_segment("");
  return *url;
}

}  // namespace zemta::providers
