/*
 * Runs the workspace, PDF and credential commands against the local repository. Those that take a
 * window label ask main_only first and return its error before repository_task is reached. The
 * rest of the work is a lambda handed to repository_task, which supplies the Repository; the
 * lambdas own their arguments by move, so they do not refer back to the command's parameters.
 */
#include <utility>

#include "commands/commands.hpp"
#include "commands/repository_task.hpp"

namespace zemta::commands {

using storage::Repository;

Result<nlohmann::json> load_workspace(shell::App& app, const std::string& window) {
  if (auto guard = main_only(window); !guard) return fail(guard.error());
  return repository_task(app, [](Repository& repo) -> Result<nlohmann::json> {
    auto stored = repo.load_workspace();
    if (!stored) return fail(stored.error());
    // Nothing stored yet is a success that yields JSON null, distinct from a failed read.
    if (!*stored) return nlohmann::json(nullptr);
    return std::move(**stored);
  });
}

Result<void> save_workspace(shell::App& app, const std::string& window, nlohmann::json workspace) {
  if (auto guard = main_only(window); !guard) return fail(guard.error());
  // Without mutable the captured workspace would be const and the inner std::move would copy it.
  // The lambda gives its workspace away, so it is good for one run.
  return repository_task(app, [workspace = std::move(workspace)](Repository& repo) mutable {
    return repo.save_workspace(std::move(workspace));
  });
}

Result<void> save_pdf(shell::App& app, const std::string& window, std::string id,
                      std::vector<std::uint8_t> bytes,
                      std::shared_ptr<const shell::SpooledFile> spooled) {
  if (auto guard = main_only(window); !guard) return fail(guard.error());
  // Capturing the shared pointer keeps the spooled file alive while put_pdf uses its descriptor. A
  // descriptor of -1 means the content is in bytes; the dispatcher leaves bytes empty when there
  // is a spooled file.
  return repository_task(
      app, [id = std::move(id), bytes = std::move(bytes), spooled = std::move(spooled)](
               Repository& repo) { return repo.put_pdf(id, bytes, spooled ? spooled->fd() : -1); });
}

Result<std::vector<std::uint8_t>> load_pdf(shell::App& app, std::string id) {
  return repository_task(app, [id = std::move(id)](Repository& repo) { return repo.get_pdf(id); });
}

Result<void> save_credential(shell::App& app, const std::string& window, std::string id,
                             std::string secret) {
  if (auto guard = main_only(window); !guard) return fail(guard.error());
  return repository_task(app, [id = std::move(id), secret = std::move(secret)](Repository& repo) {
    return repo.set_secret(id, secret);
  });
}

Result<bool> has_credential(shell::App& app, const std::string& window, std::string id) {
  if (auto guard = main_only(window); !guard) return fail(guard.error());
  // Only the answer crosses back; the secret itself stays inside the job.
  return repository_task(app, [id = std::move(id)](Repository& repo) -> Result<bool> {
    auto found = repo.secret(id);
    if (!found) return fail(found.error());
    // An absent secret answers false; an error is kept for a lookup that failed.
    return found->has_value();
  });
}

}  // namespace zemta::commands
