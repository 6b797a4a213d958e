// Reads one JSON array per line, [input, base-or-null], and answers one JSON line per case:
// the parsed href, or null when parsing fails.
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "text/url.hpp"

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto request = nlohmann::json::parse(line, nullptr, false);
    if (!request.is_array() || request.size() != 2 || !request[0].is_string()) {
      std::cerr << "bad request line: " << line << '\n';
      return 2;
    }
    const auto input = request[0].get<std::string>();
    std::optional<zemta::text::Url> url;
    if (request[1].is_string()) {
      url = zemta::text::parse_url(input, request[1].get<std::string>());
    } else {
      url = zemta::text::parse_url(input);
    }
    const nlohmann::json answer = url ? nlohmann::json(url->href()) : nlohmann::json(nullptr);
    std::cout << answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict) << '\n';
  }
  return 0;
}
