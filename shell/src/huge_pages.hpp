#pragma once

// Buffers for big call bodies, which are filled once and handed on.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace shell::impl {

// Grows `buffer` to `size` bytes, advising huge pages before the new bytes are first touched.
void grow_to(std::vector<std::uint8_t>& buffer, std::size_t size);

// Makes room for `capacity` bytes in an empty `buffer`, with the same advice.
void reserve_for(std::vector<std::uint8_t>& buffer, std::size_t capacity);

}  // namespace shell::impl
