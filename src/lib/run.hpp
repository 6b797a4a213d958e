#pragma once

#include "shell/builder.hpp"

namespace zemta {

// Builds and runs the desktop shell; returns only if the shell could not be built or run.
void run();

// The same with `hook` as the setup hook in place of `setup`: a test build's, which registers
// states of its own and then calls `setup`.
void run(shell::SetupHook hook);

}  // namespace zemta
