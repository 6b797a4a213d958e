/*
 * Converts a JSON array to messages in order and gives up at the first bad element, so a caller
 * gets the whole list or an error text.
 */
#include "lib/message_reader.hpp"

namespace zemta {

std::expected<std::vector<providers::Message>, std::string> read_messages(
    const nlohmann::json& value) {
  try {
    // Throws for a non-array, and the catch below returns the library's text; without this, null
    // would pass as an empty list.
    if (!value.is_array()) (void)value.get<std::vector<nlohmann::json>>();
    std::vector<providers::Message> out;
    out.reserve(value.size());
    for (const auto& element : value) {
      if (!element.is_object()) {
        return std::unexpected(std::string("invalid type: ") + element.type_name() +
                               ", expected struct Message");
      }
      providers::Message message;
      // `role` is looked up first, so `{}` reports only that field as missing.
      for (auto [key, field] :
           {std::pair{"role", &message.role}, std::pair{"content", &message.content}}) {
        auto it = element.find(key);
        if (it == element.end()) {
          return std::unexpected(std::string("missing field `") + key + "` in struct Message");
        }
        *field = it->get<std::string>();
      }
      out.push_back(std::move(message));
    }
    return out;
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

}  // namespace zemta
