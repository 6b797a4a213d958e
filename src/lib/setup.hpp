#pragma once

#include "shell/app.hpp"

namespace zemta {

// The setup hook: resolves the data and configuration folders, opens the storage, registers
// `Repository`, `SpeechJobs` and `Presentation`, then creates the main window. The first step
// that fails ends it with that step's error text.
shell::Result<void> setup(shell::App& app);

}  // namespace zemta
