#pragma once

// Scripts the shell runs in every page before the page's own scripts (the files of shell/page,
// embedded at build time).

#include <string>

namespace shell::scripts {

// The page half of the transport: the shell marker, calls, channel and event delivery.
const std::string& core();
// The drag-region attribute: press starts a window drag, double-click toggles maximise.
const std::string& drag_region();
// Opener: link clicks that leave the page open with the desktop's default handler.
const std::string& link_clicks();

}  // namespace shell::scripts
