/*
 * Assembles the shell from a plugin, the setup hook and the command dispatcher, runs it, and ends
 * the process with a failure status on error.
 */
#include "lib/run.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "lib/dispatcher.hpp"
#include "lib/manifest.hpp"
#include "lib/setup.hpp"
#include "shell/builder.hpp"

namespace zemta {

void run() {
  run(setup);
}

void run(shell::SetupHook hook) {
  auto result = shell::Builder()
                    .plugin(shell::plugins::opener())
                    .setup(std::move(hook))
                    .invoke_handler(dispatch, shell::BodyDecoding::ByHandler)
                    .run(shell::Context{embedded_files(), manifest()});
  if (!result) {
    std::fprintf(stderr, "Zemta desktop runtime failed: %s\n", result.error().message.c_str());
    // Exiting here does not unwind the stack, so `result` is never destroyed.
    std::exit(EXIT_FAILURE);
  }
}

}  // namespace zemta
