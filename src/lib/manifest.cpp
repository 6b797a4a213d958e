/*
 * Assembles the application manifest from constants and data compiled into the program. The first
 * call to manifest() runs build(), which parses the embedded capability text; later calls return
 * the same object by reference.
 */
#include "lib/manifest.hpp"

#include <cstdint>

#include <nlohmann/json.hpp>

#include "platform/identity.hpp"
#include "shell/serving.hpp"

namespace zemta {

namespace {

// Generated from capabilities/desktop.json and icons/32x32.rgba (see module.cmake).
#include "zemta_generated/desktop_capability.inc"
#include "zemta_generated/window_icon.inc"

// Each key is required and must have the expected type: parse, at() and get throw otherwise, and
// nothing here catches it, so the exception leaves through manifest().
shell::Capability parse_capability(const std::string& text) {
  auto json = nlohmann::json::parse(text);
  shell::Capability capability;
  capability.identifier = json.at("identifier").get<std::string>();
  capability.windows = json.at("windows").get<std::vector<std::string>>();
  capability.local_pages_only = json.at("local").get<bool>();
  capability.permissions = json.at("permissions").get<std::vector<std::string>>();
  capability.opener_scope = json.at("opener_scope").get<std::vector<std::string>>();
  return capability;
}

shell::Manifest build() {
  shell::Manifest m;
  m.product_name = kProductName;
  m.version = kVersion;
  m.identifier = platform::kAppIdentifier;
  m.csp = {
      {"default-src", {"'self'"}},
      {"script-src", {"'self'"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"img-src", {"'self'", "blob:", "data:"}},
      {"font-src", {"'self'"}},
      // The bridge reaches the native side only through the shell's IPC scheme.
      {"connect-src", {"'self'", std::string(shell::kIpcScheme) + ":"}},
      {"worker-src", {"'self'", "blob:"}},
      {"media-src", {"'self'", "blob:"}},
      {"object-src", {"'none'"}},
      {"base-uri", {"'self'"}},
  };
  m.capabilities = {parse_capability(desktop_capability_json())};
  // The icon is 32 by 32 pixels at 4 bytes each, 4096 bytes in all; an icon of another size stops
  // the build here.
  static_assert(sizeof kWindowIcon == 32 * 32 * 4);
  m.window_icon = shell::Icon{32, 32, std::span<const std::uint8_t>(kWindowIcon)};
  return m;
}

}  // namespace

const std::string& desktop_capability_json() {
  static const std::string text = kDesktopCapability;
  return text;
}

const shell::Manifest& manifest() {
  // Initialisation of a local static is thread-safe. If build() throws, the value stays
  // uninitialised and the next call tries again.
  static const shell::Manifest value = build();
  return value;
}

}  // namespace zemta
