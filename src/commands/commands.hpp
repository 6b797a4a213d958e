#pragma once

// The fourteen commands the page can call, in the dispatcher's order. Each takes what the
// dispatcher injects (the calling window's label, the application handle, a shared state) and
// then its decoded page arguments, and gives its result or the `AppError` the page receives as
// one JSON string.
//
// The asynchronous ones (all but start_speech, cancel_speech, open_presentation,
// update_presentation and get_presentation) run off the event loop: the model commands and the
// Feishu check as async tasks, which a wait on a blocking-pool job or the network suspends
// without holding a thread; the storage commands wholly on a blocking-pool thread. The
// synchronous ones run on the event-loop thread and must only take a lock, copy a value,
// operate a window or start a task.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/app_error.hpp"
#include "shell/app.hpp"
#include "shell/invocation.hpp"

namespace zemta {
namespace providers {
struct Message;
}

struct SpeechJobs;
struct Presentation;

namespace commands {

// Success only for the main window; every guarded command calls it first.
Result<void> main_only(const std::string& window);

// Model commands (src/commands/model.cpp).
Result<std::string> complete_text(const std::string& window, shell::App& app,
                                  std::string connection_id,
                                  const std::vector<providers::Message>& messages);
Result<std::string> transcribe_audio(const std::string& window, shell::App& app,
                                     std::string connection_id, std::string format,
                                     std::string audio);

// Speech commands (src/commands/speech.cpp). Synchronous: start_speech registers the job and
// starts its detached task on runtime::Runtime::shared().
Result<void> start_speech(const std::string& window, shell::App& app, std::string connection_id,
                          std::string request_id, std::string text, std::string voice,
                          std::shared_ptr<shell::Channel> events);
Result<void> cancel_speech(const std::string& window, SpeechJobs& jobs,
                           const std::string& request_id);

// Feishu check (src/commands/feishu.cpp). Answers the permission check already as its JSON
// object, keys in their declared order (`missingScopes`, then `authorizationUrl`).
Result<nlohmann::ordered_json> test_feishu_credentials(const std::string& window, shell::App& app,
                                                       std::string app_id);

// Storage commands (src/commands/storage.cpp); each runs its Repository work through
// repository_task (commands/repository_task.hpp).
// The stored document, or null when none is stored.
Result<nlohmann::json> load_workspace(shell::App& app, const std::string& window);
Result<void> save_workspace(shell::App& app, const std::string& window, nlohmann::json workspace);
// `spooled`: the file the shell spooled the bytes to while they arrived, or that they arrived
// in, if any; `bytes` empty beside it leaves the file alone to be stored, checked where it lies.
Result<void> save_pdf(shell::App& app, const std::string& window, std::string id,
                      std::vector<std::uint8_t> bytes,
                      std::shared_ptr<const shell::SpooledFile> spooled = nullptr);
// No guard: the audience window reads the current PDF too.
Result<std::vector<std::uint8_t>> load_pdf(shell::App& app, std::string id);
Result<void> save_credential(shell::App& app, const std::string& window, std::string id,
                             std::string secret);
Result<bool> has_credential(shell::App& app, const std::string& window, std::string id);

// Audience window (src/commands/presentation.cpp).
Result<void> open_presentation(shell::App& app, const std::string& window);
Result<void> update_presentation(const std::string& window, shell::App& app,
                                 Presentation& presentation, nlohmann::json payload);
// The last stored payload, or null when none is stored. No guard.
Result<nlohmann::json> get_presentation(Presentation& presentation);

}  // namespace commands
}  // namespace zemta
