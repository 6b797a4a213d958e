#include "lib/run.hpp"

#include <cstdio>
#include <cstdlib>

namespace zemta {

void run() {
  std::fputs("Zemta desktop runtime failed: the desktop shell is not built yet\n", stderr);
  std::exit(EXIT_FAILURE);
}

}  // namespace zemta
