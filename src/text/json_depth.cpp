/*
 * Measures nesting with a heap-held stack holding one iterator pair for each open container.
 */
#include "text/json_depth.hpp"

#include <utility>
#include <vector>

namespace zemta::text {

bool nested_deeper_than(const nlohmann::json& value, std::size_t limit) {
  if (!value.is_structured()) return false;
  if (limit == 0) return true;
  using Iterator = nlohmann::json::const_iterator;
  std::vector<std::pair<Iterator, Iterator>> open;  // the containers being walked, outermost first
  open.emplace_back(value.cbegin(), value.cend());
  while (!open.empty()) {
    auto& [next, end] = open.back();
    if (next == end) {
      open.pop_back();
      continue;
    }
    // Advances before the push below, which may reallocate `open` and leave `next` dangling.
    const nlohmann::json& child = *next++;
    if (!child.is_structured()) continue;
    // `open` holds the child's ancestors: with limit 2, a third level is refused here.
    if (open.size() == limit) return true;
    open.emplace_back(child.cbegin(), child.cend());
  }
  return false;
}

std::string too_deep_description() {
  return "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
}

}  // namespace zemta::text
