#pragma once

// Speech synthesis: audio-speech answers one whole file, chat-audio-output streams Base64
// deltas inside server-sent events. The audio reaches the caller as Base64 text, chunk by chunk.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "error/app_error.hpp"
#include "providers/provider.hpp"

namespace zemta::providers {

inline constexpr std::size_t kSpeechTextLimit = 20'000;        // scalar values, untrimmed
inline constexpr std::size_t kSpeechFileLimit = 25'165'824;    // audio-speech answer bytes
inline constexpr std::size_t kSpeechStreamLimit = 50'331'648;  // Base64 bytes of all deltas

// Takes one chunk of Base64 audio; a failure ends the call at once with that error.
using ChunkSink = std::function<Result<void>(std::string chunk)>;

// The milliseconds from the end of the input checks to the first audio bytes, or the failure.
// `on_chunk` runs on the calling thread, in the order the audio arrives. Cancelling the
// provider's transfers (`provider.client.cancel()`) abandons the call: it then writes no
// diagnostic line and delivers nothing more.
Result<std::uint64_t> speech(const Provider& provider, std::string_view text,
                             std::string_view voice, const ChunkSink& on_chunk);

}  // namespace zemta::providers
