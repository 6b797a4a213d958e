// Messages from native tasks to one page, in order, for as long as that page lives.

#include <string>
#include <utility>

#include "app_impl.hpp"
#include "page_functions.hpp"

namespace shell::impl {

Result<void> ChannelImpl::send(std::string json_text) {
  if (!page_->alive) return std::unexpected(err("the page of this channel is gone"));
  std::string script = page_functions::call_if_present(page_functions::kChannel,
                                                       std::to_string(id_) + "," + json_text);
  app_->run_on_main([window = window_, page = page_, script = std::move(script)] {
    auto target = window.lock();
    if (target && page->alive) target->evaluate(script);
  });
  return {};
}

}  // namespace shell::impl
