#pragma once

// Scripts the shell runs in every page before the page's own scripts.

namespace shell::scripts {

// The page half of the transport: the shell marker, calls, channel and event delivery.
extern const char* const kCore;
// The drag-region attribute: press starts a window drag, double-click toggles maximise.
extern const char* const kDragRegion;
// Opener: link clicks that leave the page open with the desktop's default handler.
extern const char* const kLinkClicks;

}  // namespace shell::scripts
