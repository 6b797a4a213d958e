#pragma once

#include <array>
#include <cstdint>
#include <map>

#include "runtime/runtime.hpp"
#include "sync/poisonable.hpp"

namespace zemta {

// A speech job's id: the 128-bit value of its UUID, so that two spellings of one UUID name the
// same job.
using JobId = std::array<std::uint8_t, 16>;

// The registry of running speech jobs: job id to the sending side of the job's cancel signal.
// One instance, registered empty at start-up.
struct SpeechJobs {
  SpeechJobs() = default;
  Poisonable<std::map<JobId, runtime::Sender<>>> jobs;
};

}  // namespace zemta
