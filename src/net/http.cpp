#include "net/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "shell/ascii.hpp"

namespace zemta::net {

namespace {

constexpr std::size_t kHeaderLimit = 256 * 1024;

bool global_init() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

bool is_token_char(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_token_char);
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

bool valid_media_type(std::string_view type) {
  for (char c : type) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || u >= 0x80) return false;
  }
  const std::size_t semicolon = type.find(';');
  const std::string_view essence = trim_ows(type.substr(0, semicolon));
  const std::size_t slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  if (!is_token(essence.substr(0, slash)) || !is_token(essence.substr(slash + 1))) return false;
  if (semicolon == std::string_view::npos) return true;
  // Parameters: name=value pairs, the value a token or a quoted string.
  std::string_view rest = type.substr(semicolon + 1);
  while (true) {
    const std::size_t next = rest.find(';');
    const std::string_view param = trim_ows(rest.substr(0, next));
    const std::size_t eq = param.find('=');
    if (eq == std::string_view::npos || !is_token(param.substr(0, eq))) return false;
    const std::string_view value = param.substr(eq + 1);
    const bool quoted = value.size() >= 2 && value.front() == '"' && value.back() == '"';
    if (!quoted && !is_token(value)) return false;
    if (next == std::string_view::npos) return true;
    rest = rest.substr(next + 1);
  }
}

void Request::json_body(std::string body) {
  body_ = std::move(body);
  form_.reset();
}

bool Request::multipart_body(std::vector<FormPart> parts) {
  for (const FormPart& part : parts) {
    if (part.content_type && !valid_media_type(*part.content_type)) return false;
  }
  form_ = std::move(parts);
  body_.reset();
  return true;
}

// ---- cancellation ----

struct Cancel::State {
  std::mutex mutex;
  bool cancelled = false;
  std::vector<CURLM*> waiting;
};

Cancel::Cancel() : state_(std::make_shared<State>()) {}

void Cancel::cancel() const {
  std::lock_guard lock(state_->mutex);
  state_->cancelled = true;
  for (CURLM* multi : state_->waiting) curl_multi_wakeup(multi);
}

bool Cancel::cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

std::optional<Client> Client::create(Timeouts timeouts) {
  if (!global_init()) return std::nullopt;
  return Client(timeouts);
}

// ---- transfer ----

struct Response::Transfer {
  std::shared_ptr<Cancel::State> cancel;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_mime* mime = nullptr;
  std::string body;

  std::chrono::steady_clock::time_point deadline;
  std::vector<std::pair<std::string, std::string>> headers;
  std::size_t header_bytes = 0;
  bool headers_done = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  bool paused = false;
  std::string pending;  // received, not yet handed out
  std::string current;  // handed out by the last next_chunk
  std::optional<TransportError> failure;

  ~Transfer() {
    if (cancel && multi) {
      std::lock_guard lock(cancel->mutex);
      auto& waiting = cancel->waiting;
      waiting.erase(std::remove(waiting.begin(), waiting.end(), multi), waiting.end());
    }
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (mime) curl_mime_free(mime);
    if (header_list) curl_slist_free_all(header_list);
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // A peer that sends headers without end is cut off instead of filling memory.
    self->header_bytes += n;
    if (self->header_bytes > kHeaderLimit) return 0;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
      self->headers.clear();
    } else if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200 || code == 0) self->headers_done = true;
    } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      self->headers.emplace_back(std::string(line.substr(0, colon)),
                                 std::string(trim_ows(line.substr(colon + 1))));
    }
    return n;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    self->headers_done = true;
    if (n == 0) return 0;
    // Hold at most one piece: curl keeps the rest until the reader asks for more.
    if (!self->pending.empty()) {
      self->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    self->pending.assign(data, n);
    return n;
  }

  TransportError fail(TransportError::Kind kind, std::string detail) {
    failure = TransportError{kind, std::move(detail)};
    return *failure;
  }

  // Drives the transfer until `ready()` holds or it has finished.
  template <class Ready>
  std::optional<TransportError> pump(Ready ready) {
    while (!ready() && !done) {
      {
        std::lock_guard lock(cancel->mutex);
        if (cancel->cancelled) return fail(TransportError::Kind::Cancelled, "cancelled");
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return fail(TransportError::Kind::Timeout, "total time-out");
      int running = 0;
      const CURLMcode code = curl_multi_perform(multi, &running);
      if (code != CURLM_OK) return fail(TransportError::Kind::Failed, curl_multi_strerror(code));
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
          done = true;
          result = message->data.result;
        }
      }
      if (ready() || done) break;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::min<long long>(left, 1000)),
                      nullptr);
    }
    return std::nullopt;
  }

  TransportError finished_error() {
    const auto kind = result == CURLE_OPERATION_TIMEDOUT ? TransportError::Kind::Timeout
                                                         : TransportError::Kind::Failed;
    return fail(kind, curl_easy_strerror(result));
  }
};

Response::Response(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

Outcome<Response> Response::start(const Client& client, Request request) {
  auto t = std::make_unique<Transfer>();
  t->cancel = client.cancel().state_;
  t->deadline = std::chrono::steady_clock::now() + client.timeouts().total;
  t->multi = curl_multi_init();
  t->easy = curl_easy_init();
  if (!t->multi || !t->easy) return std::unexpected(t->fail(TransportError::Kind::Failed, "init"));
  {
    std::lock_guard lock(t->cancel->mutex);
    if (t->cancel->cancelled)
      return std::unexpected(TransportError{TransportError::Kind::Cancelled, "cancelled"});
    t->cancel->waiting.push_back(t->multi);
  }

  CURL* e = t->easy;
  bool ok = true;
  auto set = [&](CURLcode code) { ok = ok && code == CURLE_OK; };
  set(curl_easy_setopt(e, CURLOPT_URL, request.url_.c_str()));
  set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(client.timeouts().connect.count())));
  set(curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(client.timeouts().total.count())));
  set(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header));
  set(curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get()));
  set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body));
  set(curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get()));
  if (request.bearer_) {
    set(curl_easy_setopt(e, CURLOPT_HTTPAUTH, CURLAUTH_BEARER));
    set(curl_easy_setopt(e, CURLOPT_XOAUTH2_BEARER, request.bearer_->c_str()));
  }
  // No "Expect: 100-continue" round trip for large uploads.
  t->header_list = curl_slist_append(t->header_list, "Expect:");
  if (request.body_) {
    t->body = std::move(*request.body_);
    t->header_list = curl_slist_append(t->header_list, "Content-Type: application/json");
    set(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size())));
    set(curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data()));
  } else if (request.form_) {
    t->mime = curl_mime_init(e);
    for (const FormPart& part : *request.form_) {
      curl_mimepart* p = curl_mime_addpart(t->mime);
      set(curl_mime_name(p, part.name.c_str()));
      set(curl_mime_data(p, part.data.data(), part.data.size()));
      if (part.filename) set(curl_mime_filename(p, part.filename->c_str()));
      if (part.content_type) set(curl_mime_type(p, part.content_type->c_str()));
    }
    set(curl_easy_setopt(e, CURLOPT_MIMEPOST, t->mime));
  }
  for (const std::string& line : request.headers_) {
    t->header_list = curl_slist_append(t->header_list, line.c_str());
  }
  set(curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list));
  if (request.method_ == "GET") {
    set(curl_easy_setopt(e, CURLOPT_HTTPGET, 1L));
  } else if (request.method_ == "POST") {
    if (!request.body_ && !request.form_) {
      set(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, 0L));
      set(curl_easy_setopt(e, CURLOPT_POSTFIELDS, ""));
    }
  } else {
    set(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method_.c_str()));
  }
  if (!ok)
    return std::unexpected(t->fail(TransportError::Kind::Failed, "the request cannot be built"));
  if (curl_multi_add_handle(t->multi, e) != CURLM_OK) {
    return std::unexpected(t->fail(TransportError::Kind::Failed, "the request cannot be started"));
  }

  if (auto error = t->pump([&] { return t->headers_done; })) return std::unexpected(*error);
  if (t->done && t->result != CURLE_OK) {
    // A failure before the headers means no response; after them, the body read reports it.
    if (!t->headers_done) return std::unexpected(t->finished_error());
  }
  if (!t->headers_done && t->done) {
    long code = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    if (code == 0) return std::unexpected(t->fail(TransportError::Kind::Failed, "no response"));
  }
  return Response(std::move(t));
}

long Response::status() const {
  long code = 0;
  curl_easy_getinfo(transfer_->easy, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [key, value] : transfer_->headers) {
    if (shell::ascii::equals_ignoring_case(key, name)) return value;
  }
  return std::nullopt;
}

Outcome<std::optional<std::string_view>> Response::next_chunk() {
  Transfer& t = *transfer_;
  if (t.failure) return std::unexpected(*t.failure);
  {
    std::lock_guard lock(t.cancel->mutex);
    if (t.cancel->cancelled)
      return std::unexpected(t.fail(TransportError::Kind::Cancelled, "cancelled"));
  }
  if (t.pending.empty() && t.paused) {
    t.paused = false;
    curl_easy_pause(t.easy, CURLPAUSE_CONT);
  }
  if (auto error = t.pump([&] { return !t.pending.empty(); })) return std::unexpected(*error);
  if (!t.pending.empty()) {
    t.current.swap(t.pending);
    t.pending.clear();
    return std::optional<std::string_view>(t.current);
  }
  if (t.result != CURLE_OK) return std::unexpected(t.finished_error());
  return std::optional<std::string_view>();
}

}  // namespace zemta::net
