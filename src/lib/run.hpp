#pragma once

namespace zemta {

// Builds and runs the desktop shell; returns only if the shell could not be built or run.
void run();

}  // namespace zemta
