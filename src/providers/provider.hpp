#pragma once

// The model-service client: one `Provider` per call, built from a saved connection and its key.
// It sends requests, turns failures into the program's own messages, reads bodies under byte
// limits and writes the one diagnostic line of a failed call.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/app_error.hpp"
#include "net/http.hpp"
#include "providers/config.hpp"
#include "text/url.hpp"

namespace zemta::providers {

inline constexpr std::size_t kErrorBodyLimit = 16'384;
inline constexpr std::size_t kJsonAnswerLimit = 4'194'304;
inline constexpr std::size_t kMessageContentLimit = 1'048'576;
inline constexpr std::size_t kAudioUploadLimit = 12'582'912;
inline constexpr std::size_t kTranscriptLimit = 4'194'304;

AppError invalid(std::string_view message);

// Owns everything of one call; moved into the task that uses it and dropped when it ends.
struct Provider {
  text::Url endpoint;       // validated, its path ending with "/"
  ConnectionConfig config;  // as read, untrimmed
  std::string api_key;      // as stored; only ever sent as the bearer token
  net::Client client;       // built for this provider alone; client.cancel() ends its transfers
  Protocol protocol;

  // `timeouts` exists for tests; every real call uses the service time-outs.
  static Result<Provider> create(ConnectionConfig config, std::string api_key,
                                 net::Timeouts timeouts = net::kServiceTimeouts);

  // A POST to the endpoint joined with the protocol's path, with the bearer key.
  Result<net::Request> request() const;
  // A 2xx response with its body unread, or the classified failure (diagnostic line written).
  Result<net::Response> send(net::Request request) const;
  // Writes the diagnostic line of a failed call to standard error, in one piece.
  void diagnostic(std::optional<std::uint16_t> status, std::string_view body) const;
  // The line `diagnostic` writes, line feed included.
  std::string diagnostic_line(std::optional<std::uint16_t> status, std::string_view body) const;
  // For a failed event stream after a 2xx answer: the diagnostic line with status 200 and the
  // message (or "stream_delivery_failed" for an error that is not Invalid); gives the error back.
  AppError stream_failure(AppError error) const;

  Result<std::string> complete(const std::vector<Message>& messages) const;
  Result<std::string> transcribe(std::span<const std::uint8_t> audio,
                                 std::string_view format) const;
};

// Reads the whole body under `limit`; `on_first_chunk` runs once, for the first non-empty chunk,
// after it passed the size check.
Result<std::string> collect_bytes(net::Response& response, std::size_t limit,
                                  const std::function<void()>& on_first_chunk);
Result<std::string> read_bytes(net::Response& response, std::size_t limit);

// One of the classified codes; never fails.
std::string_view safe_error_code(const nlohmann::json& value);
// The non-blank text at `pointer`, untrimmed.
Result<std::string> extract_text(const nlohmann::json& value, std::string_view pointer);
// An error event inside an event stream.
AppError stream_error(const nlohmann::json& value);

// The diagnostic line's quoting of a text.
std::string quote_debug(std::string_view text);

// The body of a JSON request: compact, keys sorted, UTF-8 (ill-formed bytes replaced, so it
// never throws).
std::string json_text(const nlohmann::json& value);

}  // namespace zemta::providers
