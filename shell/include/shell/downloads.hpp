#pragma once

// Where a file the page offers for download is written.

#include <filesystem>
#include <string_view>

namespace shell {

// A path in `folder` for `suggested` that names no existing entry: the name with path
// separators and control characters replaced, then " (1)", " (2)"… before its extension when
// the plain name is taken (an earlier export is never overwritten).
std::filesystem::path download_destination(const std::filesystem::path& folder,
                                           std::string_view suggested);

}  // namespace shell
