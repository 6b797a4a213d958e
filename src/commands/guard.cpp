/*
 * Lets a command proceed only when the calling window's label is exactly "main".
 */
#include "commands/commands.hpp"

namespace zemta::commands {

Result<void> main_only(const std::string& window) {
  if (window == "main") return {};
  return fail(AppError::invalid("此操作只允许在主窗口执行"));
}

}  // namespace zemta::commands
