// Speech jobs: start_speech registers a job and starts its detached task, cancel_speech fires a
// job's cancel signal. The task streams the audio to the page's channel as SpeechEvent messages.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "commands/commands.hpp"
#include "commands/model.hpp"
#include "commands/repository_task.hpp"
#include "commands/speech.hpp"
#include "commands/speech_jobs.hpp"
#include "net/http.hpp"
#include "providers/speech.hpp"
#include "runtime/runtime.hpp"
#include "text/uuid.hpp"

namespace zemta::commands {
namespace {

constexpr std::size_t kMaxJobs = 4;

// Fires the provider's network cancel once the job is cancelled, whether the provider exists yet
// or appears later.
class Abort {
 public:
  void abort() {
    std::lock_guard lock(mutex_);
    aborted_ = true;
    if (cancel_) cancel_->cancel();
  }
  bool aborted() {
    std::lock_guard lock(mutex_);
    return aborted_;
  }
  // False (and the transfer cancelled) when the job was cancelled before.
  bool attach(net::Cancel cancel) {
    std::lock_guard lock(mutex_);
    if (aborted_) cancel.cancel();
    cancel_ = std::move(cancel);
    return !aborted_;
  }

 private:
  std::mutex mutex_;
  bool aborted_ = false;
  std::optional<net::Cancel> cancel_;
};

// Appends `text` as a JSON string. Base64 audio needs no escaping, so the common case is a copy.
void append_json_string(std::string& out, std::string_view text) {
  bool plain = true;
  for (unsigned char c : text) {
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) {
      plain = false;
      break;
    }
  }
  if (plain) {
    out += '"';
    out += text;
    out += '"';
    return;
  }
  out += nlohmann::json(std::string(text))
             .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

struct Job {
  shell::App* app;
  std::shared_ptr<SpeechJobs> jobs;
  std::string connection_id;
  std::string text;
  std::string voice;
  std::shared_ptr<shell::Channel> events;
  runtime::Receiver<> cancel;
  JobId id;
};

// Why the work stopped when the job was cancelled; never shown, the task sends nothing then.
AppError cancelled_error() {
  return AppError::invalid("语音任务已取消");
}

// Runs the work against the cancel signal; the closing message of its outcome, or nothing when
// the signal won.
std::optional<std::string> run_work(Job& job, const std::shared_ptr<runtime::Receiver<>>& cancel,
                                    const std::shared_ptr<Abort>& abort) {
  auto work = runtime::Runtime::shared().spawn(
      [app = job.app, connection_id = std::move(job.connection_id), text = std::move(job.text),
       voice = std::move(job.voice), events = job.events, cancel,
       abort]() -> Result<std::uint64_t> {
        auto provider = saved_provider(*app, connection_id);
        if (!provider) return fail(provider.error());
        if (!abort->attach(provider->client.cancel())) return fail(cancelled_error());
        return providers::speech(*provider, text, voice, [&](std::string chunk) -> Result<void> {
          // The cancel signal first: once it has fired, nothing more reaches the page.
          if (cancel->ready() || abort->aborted()) {
            abort->abort();
            return fail(cancelled_error());
          }
          if (auto sent = events->send(speech_audio_event(chunk)); !sent)
            return fail(AppError(sent.error()));
          return {};
        });
      });

  if (runtime::race(*cancel, work) == runtime::Winner::First) {
    abort->abort();
    return std::nullopt;
  }
  auto outcome = work.wait();
  if (!outcome) return speech_error_event(lost_job_error().display());
  if (*outcome) return speech_done_event(**outcome);
  return speech_error_event(outcome->error().display());
}

void run_job(Job job) {
  auto cancel = std::make_shared<runtime::Receiver<>>(std::move(job.cancel));
  auto abort = std::make_shared<Abort>();
  // Free the slot before the closing message, so a job started on its receipt finds it free.
  // The entry is ours only while our signal is unfired: cancel_speech removes it when firing,
  // and the id may since have been registered again by a new job. Gives whether it was ours.
  std::optional<bool> held;
  auto free_slot = [&] {
    if (!held) {
      auto guard = job.jobs->jobs.lock();
      held = !cancel->ready();
      if (*held && guard) (*guard)->erase(job.id);
    }
    return *held;
  };
  try {
    auto closing = run_work(job, cancel, abort);
    free_slot();
    if (closing) (void)job.events->send(std::move(*closing));
  } catch (...) {
    // Whatever throws here (a closing message that could not be built or sent included) ends
    // the job like a lost local task: the work stopped, the slot freed, the page told unless
    // the job was cancelled.
    abort->abort();
    try {
      if (free_slot()) (void)job.events->send(speech_error_event(lost_job_error().display()));
    } catch (...) {
    }
  }
}

}  // namespace

std::string speech_audio_event(std::string_view data) {
  std::string out;
  out.reserve(data.size() + 26);
  out += R"({"kind":"audio","data":)";
  append_json_string(out, data);
  out += '}';
  return out;
}

std::string speech_done_event(std::uint64_t first_chunk_ms) {
  return R"({"kind":"done","firstChunkMs":)" + std::to_string(first_chunk_ms) + "}";
}

std::string speech_error_event(std::string_view message) {
  std::string out = R"({"kind":"error","message":)";
  append_json_string(out, message);
  out += '}';
  return out;
}

Result<JobId> parse_job_id(std::string_view text) {
  const auto id = text::parse_uuid(text);
  if (!id) return fail(AppError::invalid("语音任务标识无效"));
  return id->bytes();
}

Result<void> start_speech(const std::string& window, shell::App& app, std::string connection_id,
                          std::string request_id, std::string text, std::string voice,
                          std::shared_ptr<shell::Channel> events) {
  if (auto guard = main_only(window); !guard) return fail(guard.error());
  const auto id = parse_job_id(request_id);
  if (!id) return fail(id.error());
  auto [cancel_tx, cancel_rx] = runtime::oneshot();

  auto jobs = app.try_state<SpeechJobs>();
  if (!jobs) return fail(AppError::poisoned());
  {
    auto guard = jobs->jobs.lock();
    if (!guard) return fail(guard.error());
    auto& map = **guard;
    if (map.size() >= kMaxJobs || map.contains(*id))
      return fail(AppError::invalid("语音任务过多，请先结束其他播放"));
    map.emplace(*id, std::move(cancel_tx));
  }

  runtime::Runtime::shared().spawn_detached(
      [job = Job{&app, std::move(jobs), std::move(connection_id), std::move(text), std::move(voice),
                 std::move(events), std::move(cancel_rx), *id}]() mutable {
        run_job(std::move(job));
      });
  return {};
}

Result<void> cancel_speech(const std::string& window, SpeechJobs& jobs,
                           const std::string& request_id) {
  if (auto guard = main_only(window); !guard) return fail(guard.error());
  auto guard = jobs.jobs.lock();
  if (!guard) return fail(guard.error());
  const auto id = parse_job_id(request_id);
  if (!id) return fail(id.error());
  auto& map = **guard;
  if (auto entry = map.find(*id); entry != map.end()) {
    auto sender = std::move(entry->second);
    map.erase(entry);
    sender.fire();
  }
  return {};
}

}  // namespace zemta::commands
