#pragma once

// HTTP over libcurl's multi interface, pull-style: `Response::start` returns once the status and
// headers are in, `next_chunk` hands out the body piece by piece, and a `Cancel` fired from any
// thread ends the transfer at once. Redirects are never followed; the total time-out runs from
// connecting until the body has been read to its end.
//
// One curl loop drives every transfer of the process, run by one thread at a time: a thread of
// no pool that waits for headers or a piece runs it itself, an async task is suspended (holding
// no pool thread) while an idle thread of its pool runs it, and the loop's own thread runs it
// when neither does. So a piece is mostly handed on by the thread that received it, and no
// number of waiting transfers delays another.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zemta::net {

namespace detail {
struct Transfer;
}

struct Timeouts {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds total{120'000};
};

// The time-outs of every model-service request.
inline constexpr Timeouts kServiceTimeouts{};

struct TransportError {
  enum class Kind {
    Timeout,    // connect or total time-out
    Cancelled,  // the transfer was cancelled
    Failed,     // anything else: refused, unresolved, TLS, broken connection, bad request
  };
  Kind kind = Kind::Failed;
  std::string detail;  // curl's own description, for developers
};

template <class T>
using Outcome = std::expected<T, TransportError>;

// A cancellation shared by the transfers of one client. Copies refer to the same state; cancel()
// is thread-safe, wakes a transfer that waits and fails every later one at once.
class Cancel {
 public:
  Cancel();
  void cancel() const;
  bool cancelled() const;

 private:
  friend class Response;
  friend struct detail::Transfer;
  struct State;
  std::shared_ptr<State> state_;
};

// A media type as a part's content type: `type "/" subtype` of token characters, optionally
// followed by parameters; no control characters.
bool valid_media_type(std::string_view type);

struct FormPart {
  std::string name;
  std::string data;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;  // checked with valid_media_type when the form is set
};

class Request {
 public:
  Request(std::string method, std::string url) : method_(std::move(method)), url_(std::move(url)) {}

  // Sent as "Authorization: Bearer <token>" by curl itself, never printed.
  void bearer(std::string token) { bearer_ = std::move(token); }
  void header(std::string line) { headers_.push_back(std::move(line)); }
  void json_body(std::string body);
  // false when a part's content type is not a valid media type; the request is then unchanged.
  bool multipart_body(std::vector<FormPart> parts);

  const std::string& method() const { return method_; }
  const std::string& url() const { return url_; }

 private:
  friend class Response;
  friend struct detail::Transfer;
  std::string method_;
  std::string url_;
  std::optional<std::string> bearer_;
  std::vector<std::string> headers_;
  std::optional<std::string> body_;
  std::optional<std::vector<FormPart>> form_;
};

// The settings shared by the requests of one provider.
class Client {
 public:
  // nullopt when libcurl cannot be initialised.
  static std::optional<Client> create(Timeouts timeouts = kServiceTimeouts);

  const Timeouts& timeouts() const { return timeouts_; }
  const Cancel& cancel() const { return cancel_; }

 private:
  explicit Client(Timeouts timeouts) : timeouts_(timeouts) {}
  Timeouts timeouts_;
  Cancel cancel_;
};

class Response {
 public:
  // Performs the request until the final status and headers have arrived.
  static Outcome<Response> start(const Client& client, Request request);

  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  // Ends the transfer if it still runs.
  ~Response();

  long status() const;
  // The value of the first header of that name (compared without case), if any.
  std::optional<std::string> header(std::string_view name) const;

  // The next piece of the body, nullopt once the body has ended. The view stays valid until the
  // next call. Fails when the transfer breaks, times out or is cancelled.
  Outcome<std::optional<std::string_view>> next_chunk();

 private:
  explicit Response(std::shared_ptr<detail::Transfer> transfer);
  std::shared_ptr<detail::Transfer> transfer_;  // shared with the loop while it runs
};

}  // namespace zemta::net
