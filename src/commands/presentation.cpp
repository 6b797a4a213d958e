/*
 * Opens the audience window and keeps the latest payload for it. An update passes the depth and
 * size checks, replaces the stored value under its lock, and is then emitted if the window exists.
 * A window that appears later can still read the stored value, which is why storing comes before
 * the window check.
 */
#include <string>
#include <utility>

#include "commands/commands.hpp"
#include "lib/presentation.hpp"
#include "text/json_depth.hpp"
#include "window/window.hpp"

namespace zemta::commands {

namespace {
constexpr std::size_t kMaxPayloadBytes = 4'194'304;
}

Result<void> open_presentation(shell::App& app, const std::string& window) {
  if (auto guard = main_only(window); !guard) return fail(guard.error());
  if (auto opened = window::open_presentation(app); !opened) return fail(AppError(opened.error()));
  return {};
}

Result<void> update_presentation(const std::string& window, shell::App& app,
                                 Presentation& presentation, nlohmann::json payload) {
  if (auto guard = main_only(window); !guard) return fail(guard.error());
  // Measured, copied and sent below by the JSON library's recursive code.
  if (text::nested_deeper_than(payload, text::kMaxJsonDepth)) {
    return fail(AppError::json(text::too_deep_description()));
  }
  std::size_t size = 0;
  try {
    // Measured as the core writes it: compact, keys sorted, UTF-8 unescaped.
    size = payload.dump().size();
  } catch (const nlohmann::json::exception& error) {
    // dump() throws on strings that are not valid UTF-8; the previously stored payload then stays
    // in place.
    return fail(AppError(error));
  }
  if (size > kMaxPayloadBytes) return fail(AppError::invalid("演示内容过大"));
  // Copied before locking, so the lock covers only a move; `payload` itself is still needed for
  // the emit.
  nlohmann::json copy = payload;
  {
    auto stored = presentation.value.lock();
    if (!stored) return fail(stored.error());
    **stored = std::move(copy);
  }
  if (!app.get_window("presentation")) return {};
  if (auto sent = app.emit("presentation:update", payload); !sent) {
    // The new payload stays stored even when sending it fails.
    return fail(AppError(sent.error()));
  }
  return {};
}

Result<nlohmann::json> get_presentation(Presentation& presentation) {
  auto stored = presentation.value.lock();
  if (!stored) return fail(stored.error());
  const auto& value = **stored;
  // The returned copy is made while the lock is still held.
  return value ? *value : nlohmann::json(nullptr);
}

}  // namespace zemta::commands
