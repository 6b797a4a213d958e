#pragma once

// Answers to calls: JSON, rejections, and binary answers, which reach the page as Base64 parts.

#include <webkit2/webkit2.h>

#include "app_impl.hpp"
#include "shell/invocation.hpp"

namespace shell::impl {

// Answers the call; a binary answer goes to `window`'s page as Base64 parts when the window is
// still open.
void answer(WebKitURISchemeRequest* request, Reply reply, WindowImpl* window = nullptr);

}  // namespace shell::impl
