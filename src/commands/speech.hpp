#pragma once

// Speech-job helpers beside start_speech and cancel_speech (declared in commands.hpp).

#include <cstdint>
#include <string>
#include <string_view>

#include "commands/speech_jobs.hpp"
#include "error/app_error.hpp"

namespace zemta::commands {

// The four textual UUID forms in any letter case, or Invalid "语音任务标识无效".
Result<JobId> parse_job_id(std::string_view text);

// SpeechEvent messages: compact JSON objects with `kind` first.
std::string speech_audio_event(std::string_view data);
std::string speech_done_event(std::uint64_t first_chunk_ms);
std::string speech_error_event(std::string_view message);

}  // namespace zemta::commands
