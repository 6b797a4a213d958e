#pragma once

// The functions of the page's transport (shell/page/ipc.js, `window.__shellIpc` in every page the
// shell serves) that the shell calls, named here once; what each is handed is written down in
// wire.cpp.

#include <string>
#include <string_view>

namespace shell::impl::page_functions {

inline constexpr std::string_view kTransport = "window.__shellIpc";
inline constexpr std::string_view kBytes = "bytes";        // a part of a binary answer
inline constexpr std::string_view kChannel = "channel";    // a channel's message
inline constexpr std::string_view kEvent = "event";        // an event the application emits
inline constexpr std::string_view kClosing = "closing";    // the close handshake's first step
inline constexpr std::string_view kReleased = "released";  // and its second, once held

// The function as script text: `window.__shellIpc.<name>`.
inline std::string named(std::string_view name) {
  return std::string(kTransport) + "." + std::string(name);
}

// A statement calling it with `args` (script text), which does nothing in a page without the
// transport.
inline std::string call_if_present(std::string_view name, std::string_view args) {
  return std::string(kTransport) + "&&" + named(name) + "(" + std::string(args) + ")";
}

}  // namespace shell::impl::page_functions
