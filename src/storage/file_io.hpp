#pragma once

// File helpers private to the storage module.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "error/app_error.hpp"

namespace zemta::storage {

// The whole file; a missing file is `Io` whose code is no_such_file_or_directory.
Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path);

}  // namespace zemta::storage
