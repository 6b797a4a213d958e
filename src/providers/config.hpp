#pragma once

// The connection a model-service call uses, as read from the workspace document, and the chat
// messages the page passes to text completion.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/app_error.hpp"
#include "text/url.hpp"

namespace zemta::providers {

enum class Protocol {
  ChatCompletions,
  AudioTranscriptions,
  ChatAudioInput,
  AudioSpeech,
  ChatAudioOutput,
};

// The relative path joined to the connection's address, without a leading slash.
std::string_view protocol_path(Protocol protocol);
// The variant name the diagnostic line prints ("ChatCompletions" ...).
std::string_view protocol_variant(Protocol protocol);

struct ConnectionConfig {
  std::string id;
  std::string url;
  std::string model;
  std::string type;
  std::optional<Protocol> protocol_choice;
  std::optional<std::string> voice;
  std::optional<std::string> audio_format;
  std::optional<std::string> voice_encoding;
  std::optional<bool> asr_stream;
  std::optional<std::string> input_audio_encoding;

  // The protocol for the connection's capability, or Invalid "协议与连接能力不匹配".
  Result<Protocol> protocol() const;
};

struct Message {
  std::string role;
  std::string content;
  friend bool operator==(const Message&, const Message&) = default;
};

// Readers: a failure is AppError Json carrying the reader's message.
Result<ConnectionConfig> read_connection_config(const nlohmann::json& value);
Result<Message> read_message(const nlohmann::json& value);
Result<std::vector<Message>> read_messages(const nlohmann::json& value);

// {"content": ..., "role": ...}
nlohmann::json to_json(const Message& message);

// The service's base address, checked and with a path ending in "/".
Result<text::Url> validated_endpoint(std::string_view address);

}  // namespace zemta::providers
