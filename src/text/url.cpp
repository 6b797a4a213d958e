#include "text/url.hpp"

namespace zemta::text {

std::optional<Url> parse_url(std::string_view, const Url*) {
  return std::nullopt;
}
std::optional<Url> parse_url(std::string_view, std::string_view) {
  return std::nullopt;
}
std::optional<Host> parse_host(std::string_view, bool) {
  return std::nullopt;
}

}  // namespace zemta::text
