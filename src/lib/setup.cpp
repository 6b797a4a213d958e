#include "lib/setup.hpp"

#include <memory>

#include "commands/speech_jobs.hpp"
#include "lib/presentation.hpp"
#include "pdf/decoding.hpp"
#include "storage/repository.hpp"
#include "window/window.hpp"

namespace zemta {

shell::Result<void> setup(shell::App& app) {
  auto data_dir = app.app_data_dir();
  if (!data_dir) return std::unexpected(data_dir.error());
  auto config_dir = app.app_config_dir();
  if (!config_dir) return std::unexpected(config_dir.error());

  auto repository = storage::Repository::open(*data_dir, *config_dir);
  if (!repository) return std::unexpected(shell::Error{repository.error().display()});
  // A PDF staged in parts is on its way to disk while it arrives; storing it names the file.
  app.spool_staged_bodies((*repository)->pdf_dir());
  // A chosen PDF is decoded here, stream by stream, before the page's reader is given any of it:
  // one that would decode beyond what the web process can hold is refused while it is staged.
  app.check_staged_files([](int fd) -> std::optional<std::string> {
    if (auto safe = pdf::safe_to_read({}, fd); !safe) return safe.error().display();
    return std::nullopt;
  });
  app.manage<storage::Repository>(std::move(*repository));
  app.manage(std::make_shared<SpeechJobs>());
  app.manage(std::make_shared<Presentation>());

  // The window stays open; its handle is not needed here.
  auto main_window = window::create_main(app);
  if (!main_window) return std::unexpected(main_window.error());
  return {};
}

}  // namespace zemta
