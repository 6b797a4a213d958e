// Placeholders for the commands that are still being written; each is removed when its real
// definition lands beside it in src/commands/.

#include "commands/commands.hpp"

namespace zemta::commands {

Result<void> start_speech(const std::string& window, shell::App&, std::string, std::string,
                          std::string, std::string, std::shared_ptr<shell::Channel>) {
  if (auto guard = main_only(window); !guard) return fail(guard.error());
  return fail(AppError::invalid("start_speech is not available yet"));
}

Result<void> cancel_speech(const std::string& window, SpeechJobs&, const std::string&) {
  if (auto guard = main_only(window); !guard) return fail(guard.error());
  return fail(AppError::invalid("cancel_speech is not available yet"));
}

Result<nlohmann::ordered_json> test_feishu_credentials(const std::string& window, shell::App&,
                                                       std::string) {
  if (auto guard = main_only(window); !guard) return fail(guard.error());
  return fail(AppError::invalid("test_feishu_credentials is not available yet"));
}

}  // namespace zemta::commands
