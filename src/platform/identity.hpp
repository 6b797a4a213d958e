#pragma once

// The application identifier, reverse-DNS: the manifest hands it to the shell, which names the
// per-user data and configuration folders after it, and the credential store files the
// application's entries under it as their service.

#include <string_view>

namespace zemta::platform {

inline constexpr std::string_view kAppIdentifier = "app.zemta.workbench";

}  // namespace zemta::platform
