#pragma once

// Reading the `messages` argument of complete_text.

#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zemta {
namespace providers {

struct Message {
  std::string role;
  std::string content;
};

}  // namespace providers

// A JSON array of {role, content} objects (other keys ignored); the error is the reader's text.
std::expected<std::vector<providers::Message>, std::string> read_messages(
    const nlohmann::json& value);

}  // namespace zemta
