/*
 * Checks how a saved model connection turns from JSON into a request address, without sending
 * anything. Tables of cases go through the address check, the reading of the connection, the
 * choice of protocol and the creation of a provider. The cases vary a valid LLM connection built
 * by one helper, so the changed fields account for the result. Reading settles only presence and
 * types; whether the protocol fits the capability is decided afterwards. User-facing errors are
 * compared whole, parse errors by fragments of their detail.
 */
#include "providers/config.hpp"

#include <gtest/gtest.h>

#include "providers/provider.hpp"

namespace zemta::providers {
namespace {

using nlohmann::json;

constexpr const char* kParseMessage = "请填写完整服务地址，例如 https://api.example.com/v1";
constexpr const char* kHttps = "云端服务请使用 HTTPS，本机服务可使用 HTTP";
constexpr const char* kExtras = "服务地址不能包含凭据、查询参数或片段";
constexpr const char* kMismatch = "协议与连接能力不匹配";

TEST(Endpoint, AddressRules) {
  struct Case {
    const char* address;
    // Holds the normalised address or the error text; no href looks like one of the messages, so
    // one comparison covers both outcomes.
    const char* href_or_error;
  } cases[] = {
      {"https://api.example.com/v1", "https://api.example.com/v1/"},
      {"https://api.example.com", "https://api.example.com/"},
      {"https://api.example.com/v1/chat/completions",
       "https://api.example.com/v1/chat/completions/"},
      {"HTTPS://API.Example.COM:443/v1/", "https://api.example.com/v1/"},
      {"https://api.example.com:8443/v1", "https://api.example.com:8443/v1/"},
      {"http://localhost:11434/v1", "http://localhost:11434/v1/"},
      {"http://127.0.0.1/v1", "http://127.0.0.1/v1/"},
      {"http://[::1]:8080", "http://[::1]:8080/"},
      {"HTTP://LOCALHOST/v1", "http://localhost/v1/"},
      {"http://0x7f.0.0.1/", "http://127.0.0.1/"},
      {"http://[0:0::1]/", "http://[::1]/"},
      {"", kParseMessage},
      {"api.example.com/v1", kParseMessage},
      {"/v1", kParseMessage},
      {"https://exa mple.com", kParseMessage},
      {"http://127.0.0.2/", kHttps},
      {"http://0.0.0.0/", kHttps},
      {"http://sub.localhost/", kHttps},
      {"http://api.example.com/v1", kHttps},
      {"ftp://localhost/", kHttps},
      {"https://user@api.example.com/", kExtras},
      {"https://:pw@api.example.com/", kExtras},
      {"https://api.example.com/v1?", kExtras},
      {"https://api.example.com/v1?a=1", kExtras},
      {"https://api.example.com/v1#", kExtras},
      {"https://api.example.com/v1#x", kExtras},
  };
  for (const Case& c : cases) {
    auto url = validated_endpoint(c.address);
    EXPECT_EQ(url ? url->href() : url.error().display(), c.href_or_error) << c.address;
  }
}

json connection(json extra = json::object()) {
  json value{{"id", "c1"}, {"url", "https://api.example.com/v1"}, {"model", "m"}, {"type", "LLM"}};
  // Replaces fields of the same name and adds the others. A null in extra stays as a null value,
  // so a case that needs a field to be missing has to erase it.
  value.update(extra);
  return value;
}

// A null protocol selects the default of the type. Types are matched exactly, so "llm" and " TTS"
// fail, but only when protocol() is asked: even the unknown "VLM" must be read without error.
TEST(Connection, ProtocolFollowsTheCapability) {
  struct Case {
    const char* type;
    json protocol;
    std::optional<Protocol> expected;
  } cases[] = {
      {"LLM", nullptr, Protocol::ChatCompletions},
      {"LLM", "chat-completions", Protocol::ChatCompletions},
      {"llm", nullptr, std::nullopt},
      {"LLM", "chat-audio-input", std::nullopt},
      {"ASR", nullptr, Protocol::AudioTranscriptions},
      {"ASR", "chat-audio-input", Protocol::ChatAudioInput},
      {"ASR", "audio-speech", std::nullopt},
      {"TTS", nullptr, Protocol::AudioSpeech},
      {"TTS", "chat-audio-output", Protocol::ChatAudioOutput},
      {"TTS", "chat-completions", std::nullopt},
      {" TTS", nullptr, std::nullopt},
      {"VLM", nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    auto config = read_connection_config(connection({{"type", c.type}, {"protocol", c.protocol}}));
    ASSERT_TRUE(config) << config.error().display();
    auto protocol = config->protocol();
    if (c.expected) {
      ASSERT_TRUE(protocol) << c.type;
      EXPECT_EQ(*protocol, *c.expected);
    } else {
      ASSERT_FALSE(protocol) << c.type;
      EXPECT_EQ(protocol.error().display(), kMismatch);
    }
  }
  // Audio output through chat uses the same path as plain chat, so the path alone does not
  // identify the protocol.
  EXPECT_EQ(protocol_path(Protocol::ChatAudioOutput), "chat/completions");
  EXPECT_EQ(protocol_path(Protocol::AudioTranscriptions), "audio/transcriptions");
  EXPECT_EQ(protocol_path(Protocol::AudioSpeech), "audio/speech");
}

// The first connection also carries keys that no assertion looks at, such as sampleRate; they must
// not make the reading fail.
TEST(Connection, ReadingRules) {
  auto full = read_connection_config(connection({{"protocol", "chat-completions"},
                                                 {"voice", "alloy"},
                                                 {"audioFormat", "wav"},
                                                 {"voiceEncoding", "object"},
                                                 {"asrStream", false},
                                                 {"inputAudioEncoding", "data-url"},
                                                 {"name", "shown"},
                                                 {"sampleRate", 24000},
                                                 {"anything", {1, 2}}}));
  ASSERT_TRUE(full) << full.error().display();
  EXPECT_EQ(full->voice, "alloy");
  EXPECT_EQ(full->audio_format, "wav");
  EXPECT_EQ(full->voice_encoding, "object");
  EXPECT_EQ(full->asr_stream, false);
  EXPECT_EQ(full->input_audio_encoding, "data-url");

  // For optional fields null means the same as absent, not a type error.
  auto nulls = read_connection_config(connection({{"asrStream", nullptr}, {"voice", nullptr}}));
  ASSERT_TRUE(nulls);
  EXPECT_EQ(nulls->asr_stream, std::nullopt);
  EXPECT_EQ(nulls->voice, std::nullopt);

  json missing_url = connection();
  missing_url.erase("url");
  struct Bad {
    json value;
    // Text that the error detail must contain. The misspelt protocol is recognised by an accepted
    // value, "chat-audio-output", that the detail mentions, since the input itself does not
    // contain it.
    const char* fragment;
  } bad[] = {
      {missing_url, "`url`"},
      {connection({{"model", 5}}), "`model`"},
      {connection({{"protocol", "Chat-Completions"}}), "chat-audio-output"},
      {connection({{"asrStream", "yes"}}), "`asrStream`"},
      {connection({{"voice", 1}}), "`voice`"},
      {json::array(), "struct ConnectionConfig"},
  };
  for (const Bad& b : bad) {
    auto read = read_connection_config(b.value);
    ASSERT_FALSE(read) << b.value.dump();
    EXPECT_EQ(read.error().kind(), AppError::Kind::Json);
    EXPECT_NE(read.error().detail().find(b.fragment), std::string::npos) << read.error().detail();
    EXPECT_NE(read.error().detail().find("struct ConnectionConfig"), std::string::npos);
  }
}

// An unknown key in a message is ignored, but a missing content, a role that is not a string and
// an element that is not an object each fail the whole list.
TEST(Connection, MessagesReadStrictly) {
  auto ok = read_messages(json::parse(R"([{"role":"user","content":"hi","extra":1}])"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<Message>{{"user", "hi"}}));
  EXPECT_EQ(to_json((*ok)[0]).dump(), R"({"content":"hi","role":"user"})");
  for (const char* text : {R"([{"role":"user"}])", R"([{"role":1,"content":"x"}])", R"(["x"])"}) {
    auto bad = read_messages(json::parse(text));
    ASSERT_FALSE(bad) << text;
    EXPECT_NE(bad.error().detail().find("struct Message"), std::string::npos) << text;
  }
}

// Each case repairs the fault reported by the one before it. The first breaks address, type and
// model and must report the address; the second must report the protocol; the third is left with a
// model made of blanks.
TEST(Provider, ChecksRunInOrderBeforeAnythingIsSent) {
  auto make = [](json extra) {
    // The result is dereferenced unchecked on the next line, so extra may hold unsuitable values
    // but not wrong types.
    auto config = read_connection_config(connection(std::move(extra)));
    return Provider::create(std::move(*config), "k");
  };
  struct Case {
    json extra;
    const char* error;
  } cases[] = {
      {{{"url", "http://api.example.com"}, {"type", "llm"}, {"model", " "}}, kHttps},
      {{{"type", "llm"}, {"model", " "}}, kMismatch},
      {{{"model", " \t\u3000"}}, "请填写模型 ID"},
  };
  for (const Case& c : cases) {
    auto provider = make(c.extra);
    ASSERT_FALSE(provider);
    EXPECT_EQ(provider.error().display(), c.error);
  }
  auto trimmed = make({{"url", "  https://api.example.com/v1 \n"}, {"model", " m "}});
  ASSERT_TRUE(trimmed);
  // Blanks around the address are dropped for the request, while the model stays in the
  // configuration as it was written.
  EXPECT_EQ(trimmed->config.model, " m ");
  auto request = trimmed->request();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->url(), "https://api.example.com/v1/chat/completions");

  // The protocol's path is appended without looking at how the address ends, so a full endpoint
  // given as the address ends up with the path twice.
  auto repeated = make({{"url", "https://api.example.com/v1/chat/completions"}});
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->request()->url(),
            "https://api.example.com/v1/chat/completions/chat/completions");
  auto bare = make({{"url", "https://api.example.com"}});
  EXPECT_EQ(bare->request()->url(), "https://api.example.com/chat/completions");
}

}  // namespace
}  // namespace zemta::providers
