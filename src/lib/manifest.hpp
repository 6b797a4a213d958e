#pragma once

#include <string>

#include "shell/builder.hpp"

namespace zemta {

inline constexpr const char* kProductName = "Zemta";
inline constexpr const char* kVersion = "0.2.0";

// The compiled-in application manifest: identity, page policy, the "desktop" capability and
// the window icon.
const shell::Manifest& manifest();

// The capability file's text as compiled in.
const std::string& desktop_capability_json();

// The front end's files, generated at build time from the built front end and linked into the
// program (not into the library, so a test program can embed its own pages).
const shell::EmbeddedFiles& embedded_files();

}  // namespace zemta
