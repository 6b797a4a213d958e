#pragma once

// Completing a custom-scheme request: a body with its status, type and headers, or a failure.

#include <webkit2/webkit2.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace shell::impl {

// Owned bytes handed to the engine without a copy.
GBytes* bytes_of(std::string data);
GBytes* bytes_of(std::vector<std::uint8_t> data);

// Answers with `body` (taken over) and the given headers.
void finish(WebKitURISchemeRequest* request, guint status, const char* type, GBytes* body,
            const std::vector<std::pair<const char*, std::string>>& headers);

void fail_request(WebKitURISchemeRequest* request, const std::string& message);

}  // namespace shell::impl
