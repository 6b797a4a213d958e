#pragma once

// Reader of server-sent-event streams as chat-completion services send them: "data:" lines
// carrying JSON, "event: error" for errors, "[DONE]" at the end. One event is held at a time.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error/app_error.hpp"
#include "net/http.hpp"

namespace simdjson::dom {
class parser;
}

namespace zemta::providers::sse {

// The most bytes one event may hold: its current line plus its data.
inline constexpr std::size_t kEventLimit = 4'194'304;

// Called with each event's JSON value: true stops reading, false goes on, an error ends it.
using Handler = std::function<Result<bool>(const nlohmann::json&)>;

AppError invalid(std::string_view message);

class Parser {
 public:
  Parser();
  ~Parser();
  Parser(Parser&&) noexcept;
  Parser& operator=(Parser&&) noexcept;

  // true once the stream is finished, false when more input is needed.
  Result<bool> push(std::string_view bytes, const Handler& handler);

 private:
  // A complete line (its line end removed): nullopt to go on, else the outcome of the stream.
  std::optional<Result<bool>> line(std::string_view line, const Handler& handler);
  std::optional<Result<bool>> dispatch(const Handler& handler);
  // Reads data_buffer_ as one JSON text into value_; false when it is not one.
  bool parse_data();

  std::string line_buffer_;
  std::string data_buffer_;
  bool error_event_ = false;
  // The latest event's value, read over by the next one so that its strings, arrays and objects
  // are reused; the handler sees it only during its call.
  nlohmann::json value_;
  // Kept for the stream so that its buffers are reused from one event to the next.
  std::unique_ptr<simdjson::dom::parser> json_;
};

// Reads the whole body of a 2xx response through a new Parser.
Result<void> read(net::Response& response, const Handler& handler);

}  // namespace zemta::providers::sse
