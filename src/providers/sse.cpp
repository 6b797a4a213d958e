#include "providers/sse.hpp"

#include <cstring>

#include "providers/json_fast.hpp"
#include "providers/mod.hpp"

namespace zemta::providers::sse {

AppError invalid(std::string_view message) {
  return AppError::invalid(std::string(message));
}

Result<bool> Parser::push(std::string_view bytes, const Handler& handler) {
  while (!bytes.empty()) {
    const void* lf = std::memchr(bytes.data(), '\n', bytes.size());
    const std::size_t length =
        lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - bytes.data()) + 1
           : bytes.size();
    const std::string_view piece = bytes.substr(0, length);
    bytes.remove_prefix(length);
    if (line_buffer_.size() + data_buffer_.size() + piece.size() > kEventLimit) {
      return fail(invalid("单个流事件超过大小限制"));
    }
    if (!lf) {
      line_buffer_.append(piece);
      break;
    }
    // A line that arrived whole is classified in place, without a copy.
    std::string_view text = piece;
    if (!line_buffer_.empty()) {
      line_buffer_.append(piece);
      text = line_buffer_;
    }
    text.remove_suffix(1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    auto outcome = line(text, handler);
    line_buffer_.clear();
    if (outcome) return std::move(*outcome);
  }
  return false;
}

std::optional<Result<bool>> Parser::line(std::string_view text, const Handler& handler) {
  if (text.empty()) return dispatch(handler);
  if (text.starts_with("data:")) {
    text.remove_prefix(5);
    if (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    data_buffer_.append(text);
    data_buffer_.push_back('\n');
  } else if (text.starts_with("event:")) {
    text.remove_prefix(6);
    if (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    error_event_ = text == "error";
  }
  return std::nullopt;
}

std::optional<Result<bool>> Parser::dispatch(const Handler& handler) {
  if (error_event_) {
    const nlohmann::json value = nlohmann::json::parse(data_buffer_, nullptr, false);
    return fail(stream_error(value.is_discarded() ? nlohmann::json() : value));
  }
  if (data_buffer_ == "[DONE]\n") return Result<bool>(true);
  if (data_buffer_.empty()) return std::nullopt;
  auto quick = fast_parse_json(data_buffer_);
  const nlohmann::json value =
      quick ? std::move(*quick) : nlohmann::json::parse(data_buffer_, nullptr, false);
  if (value.is_discarded()) return fail(invalid("SSE 事件不是有效 JSON"));
  if (value.is_object()) {
    const auto error = value.find("error");
    if (error != value.end() && !error->is_null()) return fail(stream_error(value));
  }
  auto handled = handler(value);
  if (!handled) return fail(handled.error());
  if (*handled) return Result<bool>(true);
  data_buffer_.clear();
  return std::nullopt;
}

Result<void> read(net::Response& response, const Handler& handler) {
  Parser parser;
  while (true) {
    auto chunk = response.next_chunk();
    if (!chunk) return fail(invalid("流式响应中断"));
    if (!*chunk) break;
    auto pushed = parser.push(**chunk, handler);
    if (!pushed) return fail(pushed.error());
    if (*pushed) return {};
  }
  auto last = parser.push("\n\n", handler);
  if (!last) return fail(last.error());
  return {};
}

}  // namespace zemta::providers::sse
