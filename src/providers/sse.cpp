#include "providers/sse.hpp"

#include <cstring>

#include "providers/json_fast.hpp"
#include "providers/provider.hpp"

namespace zemta::providers::sse {

AppError invalid(std::string_view message) {
  return AppError::invalid(std::string(message));
}

namespace {

// The length of the empty line that begins at `p` ("\n" or "\r\n"), 0 when there is none.
std::size_t empty_line(const char* p, const char* end) {
  if (p != end && *p == '\n') return 1;
  if (end - p >= 2 && p[0] == '\r' && p[1] == '\n') return 2;
  return 0;
}

// Past this size an event's value is not kept for the next one to reuse.
constexpr std::size_t kReusedValueLimit = 256 * 1024;

}  // namespace

Result<bool> Parser::push(std::string_view bytes, const Handler& handler) {
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  while (p != end) {
    const char* search = p;
    bool tried = false;
    // The common event, one data line and the empty line after it inside this chunk, is read
    // straight from the chunk, and reading it finds the line's end. Where the rest of the chunk
    // is shorter than the latest such line, the line most likely goes on in the next chunk.
    if (line_buffer_.empty() && data_buffer_.empty() && !error_event_ &&
        static_cast<std::size_t>(end - p) >= whole_line_ && end - p >= 5 &&
        std::memcmp(p, "data:", 5) == 0) {
      tried = true;
      const char* json = p + 5;
      if (json != end && *json == ' ') ++json;
      // No further than a line may reach, so an oversized line is never read in whole.
      const char* stop = end - p > static_cast<std::ptrdiff_t>(kEventLimit) ? p + kEventLimit : end;
      const LineParse parsed = fast_parse_json_line(
          std::string_view(json, static_cast<std::size_t>(stop - json)), value_);
      if (parsed.ok) {
        const char* lf = json + parsed.offset;
        const std::size_t blank = empty_line(lf + 1, end);
        // Within the limit when the line is: the event's data is shorter than the line.
        if (blank != 0 && static_cast<std::size_t>(lf + 1 - p) <= kEventLimit) {
          whole_line_ = static_cast<std::size_t>(lf + 1 - p);
          if (auto outcome = deliver(static_cast<std::size_t>(lf - json), handler)) {
            return std::move(*outcome);
          }
          p = lf + 1 + blank;
          continue;
        }
        search = lf;
      } else {
        search = json + parsed.offset;
      }
    }
    const void* lf = std::memchr(search, '\n', static_cast<std::size_t>(end - search));
    const std::size_t length = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - p) + 1
                                  : static_cast<std::size_t>(end - p);
    const std::string_view piece(p, length);
    p += length;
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
    const std::size_t line_length = text.size();
    text.remove_suffix(1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    // A data line whose event closes right after it needs no copy into data_buffer_ either.
    if (!tried && data_buffer_.empty() && !error_event_ && text.starts_with("data:")) {
      std::string_view data = text.substr(5);
      if (!data.empty() && data.front() == ' ') data.remove_prefix(1);
      const std::size_t blank = empty_line(p, end);
      if (blank != 0 && data.size() + 1 + blank <= kEventLimit &&
          fast_parse_json_into(data, value_)) {
        whole_line_ = line_length;
        line_buffer_.clear();
        if (auto outcome = deliver(data.size(), handler)) return std::move(*outcome);
        p += blank;
        continue;
      }
    }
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
  if (!fast_parse_json_into(data_buffer_, value_)) {
    value_ = nlohmann::json::parse(data_buffer_, nullptr, false);
    if (value_.is_discarded()) return fail(invalid("SSE 事件不是有效 JSON"));
  }
  auto outcome = deliver(data_buffer_.size(), handler);
  if (!outcome) data_buffer_.clear();
  return outcome;
}

// Hands the event's value in value_ to the handler unless it reports an error.
std::optional<Result<bool>> Parser::deliver(std::size_t text_size, const Handler& handler) {
  if (const auto* members = value_.get_ptr<const nlohmann::json::object_t*>()) {
    const auto error = members->find(std::string_view("error"));
    if (error != members->end() && !error->second.is_null()) return fail(stream_error(value_));
  }
  auto handled = handler(value_);
  if (!handled) return fail(handled.error());
  if (*handled) return Result<bool>(true);
  if (text_size > kReusedValueLimit) value_ = nullptr;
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
