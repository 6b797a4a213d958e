#pragma once

// File helpers private to the storage module.

#include <cstdint>
#include <filesystem>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/app_error.hpp"

namespace zemta::storage {

// The whole of a regular file of at most `max_bytes`; a missing file is `Io` whose code is
// no_such_file_or_directory, anything but a regular file (a FIFO, a device, a folder) or a
// larger one is `Io` as well.
Result<std::vector<std::uint8_t>> read_file(
    const std::filesystem::path& path,
    std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// `Json` when arrays and objects nest deeper than text::kMaxJsonDepth, before the library's
// recursive serialiser could overflow the stack on the value.
Result<void> check_depth(const nlohmann::json& value);

// Takes every permission away from group and others, keeping the owner's own bits (a file the
// owner made read-only stays so). A missing path is fine; a link is left as it is.
Result<void> make_private(const std::filesystem::path& path);

}  // namespace zemta::storage
