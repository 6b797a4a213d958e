#include "lib/run.hpp"

#include <cstdio>
#include <cstdlib>

#include "lib/manifest.hpp"
#include "lib/setup.hpp"
#include "shell/builder.hpp"

// TODO: register zemta::dispatch from lib/dispatcher.hpp once it is committed.

namespace zemta {

void run() {
  auto result = shell::Builder()
                    .plugin(shell::plugins::opener())
                    .setup(setup)
                    .invoke_handler([](shell::Invocation&&, shell::App&) { return false; })
                    .run(shell::Context{embedded_files(), manifest()});
  if (!result) {
    std::fprintf(stderr, "Zemta desktop runtime failed: %s\n", result.error().message.c_str());
    std::exit(EXIT_FAILURE);
  }
}

}  // namespace zemta
