#pragma once

#include <expected>
#include <string>

namespace shell {

// An error of the shell: a window, event, channel, path or start-up operation.
struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace shell
