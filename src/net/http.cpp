#include "net/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "runtime/runtime.hpp"
#include "shell/ascii.hpp"

namespace zemta::net {

namespace {

constexpr std::size_t kHeaderLimit = 256 * 1024;
// Body bytes read ahead for the reader before the transfer pauses, so that a reader about as
// fast as the peer seldom waits for the loop; and the largest piece handed out at once.
constexpr std::size_t kPendingLimit = 256 * 1024;
constexpr std::size_t kPieceLimit = 64 * 1024;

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
  std::vector<std::weak_ptr<detail::Transfer>> transfers;
};

Cancel::Cancel() : state_(std::make_shared<State>()) {}

bool Cancel::cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

std::optional<Client> Client::create(Timeouts timeouts) {
  if (!global_init()) return std::nullopt;
  return Client(timeouts);
}

// ---- transfer ----

namespace detail {

class Loop;

// One request in flight. Built by the caller, then driven by the loop thread (curl's callbacks
// run there); the fields under `mutex` are how the two meet.
struct Transfer {
  std::shared_ptr<Cancel::State> cancel;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_mime* mime = nullptr;
  std::string body;
  std::chrono::steady_clock::time_point deadline;
  runtime::Waker waker;  // woken through wake() by the loop and by cancel()
  // The caller waits for the loop to move it on; counted in Loop's sleepers.
  std::atomic<bool> sleeping{false};

  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> headers;
  std::size_t header_bytes = 0;
  bool headers_done = false;
  long status = 0;
  std::string pending;  // received, not yet handed out
  bool paused = false;  // curl holds back what came after `pending`
  bool done = false;
  bool timed_out = false;  // the total time-out passed while the transfer ran
  CURLcode result = CURLE_OK;

  // The caller's alone.
  std::string current;  // handed out by the last next_chunk
  std::optional<TransportError> failure;

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (mime) curl_mime_free(mime);
    if (header_list) curl_slist_free_all(header_list);
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    bool moved = false;
    {
      std::lock_guard lock(self->mutex);
      // A peer that sends headers without end is cut off instead of filling memory.
      self->header_bytes += n;
      if (self->header_bytes > kHeaderLimit) return 0;
      if (line.starts_with("HTTP/")) {
        self->headers.clear();
      } else if (line == "\r\n" || line == "\n") {
        long code = 0;
        curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &code);
        if (code >= 200 || code == 0) {
          self->headers_done = moved = true;
          self->status = code;
        }
      } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
        self->headers.emplace_back(std::string(line.substr(0, colon)),
                                   std::string(trim_ows(line.substr(colon + 1))));
      }
    }
    if (moved) self->wake();
    return n;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    {
      std::lock_guard lock(self->mutex);
      self->headers_done = true;
      if (n == 0) return 0;
      // Hold a bounded amount: curl keeps the rest until the reader asks for more.
      if (!self->pending.empty() && self->pending.size() + n > kPendingLimit) {
        self->paused = true;
        return CURL_WRITEFUNC_PAUSE;
      }
      self->pending.append(data, n);
    }
    self->wake();
    return n;
  }

  // Whenever the state under `mutex` moves.
  void wake();

  TransportError fail(TransportError::Kind kind, std::string detail) {
    failure = TransportError{kind, std::move(detail)};
    return *failure;
  }

  // Waits until `ready()` (called under `mutex`) holds or the transfer has finished.
  template <class Ready>
  std::optional<TransportError> wait(Ready ready) {
    for (;;) {
      bool timed = false;
      {
        std::lock_guard lock(mutex);
        if (ready() || done) return std::nullopt;
        timed = timed_out;
      }
      {
        std::lock_guard lock(cancel->mutex);
        if (cancel->cancelled) return fail(TransportError::Kind::Cancelled, "cancelled");
      }
      if (timed) return fail(TransportError::Kind::Timeout, "total time-out");
      sleep();
    }
  }

  // Until the next wake(). A thread of no pool drives the loop itself meanwhile if no other
  // thread does, so that what the loop hands it needs no other thread's wake-up; a task is
  // suspended instead.
  void sleep();

  TransportError finished_error() {
    const auto kind = result == CURLE_OPERATION_TIMEDOUT ? TransportError::Kind::Timeout
                                                         : TransportError::Kind::Failed;
    return fail(kind, curl_easy_strerror(result));
  }
};

// Drives every transfer on one multi handle. One thread at a time has the loop: a thread of no
// pool while it waits for a transfer, or the one idle thread of an async pool that runs it as
// idle work, so that a piece is handed on by the thread that received it; or else the loop's
// own thread, which gives way to either at once. Callers hand it work through `post`;
// curl_multi_wakeup ends a poll at once. It lives until the process ends.
class Loop final : public runtime::IdleWork {
 public:
  enum class Op { Add, Resume, End };

  static Loop& shared() {
    static Loop* loop = new Loop();
    return *loop;
  }

  // False when no multi handle could be made.
  bool ok() const { return multi_ != nullptr; }

  void post(Op op, std::shared_ptr<Transfer> transfer) {
    {
      std::lock_guard lock(mutex_);
      ops_.emplace_back(op, std::move(transfer));
      posted_.store(true, std::memory_order_release);
    }
    // An ended transfer is no one's, and its connection should close now: if no thread has
    // the loop, this one applies the work itself. An added or resumed transfer's caller runs
    // the loop, or waits for it, when it needs it.
    if (op == Op::End && take_if_free()) {
      apply_posted();
      release();
      return;
    }
    curl_multi_wakeup(multi_);
  }

  // A caller is about to wait for the loop to move its transfer on; until `unslept`. A task's
  // thread most likely turns to the loop next, else its pool calls `unattended`.
  void slept(bool task) {
    sleepers_.fetch_add(1, std::memory_order_acq_rel);
    if (!task) call_own();
  }
  void unslept() { sleepers_.fetch_sub(1, std::memory_order_acq_rel); }

  // Runs the loop on this thread until `stop()` holds; false at once when another thread that
  // is not the loop's own has it.
  bool drive(const std::function<bool()>& stop) {
    {
      std::unique_lock lock(role_mutex_);
      if (holder_ == Holder::Own) {
        ++wanted_;
        yield_.store(true, std::memory_order_release);
        curl_multi_wakeup(multi_);
        role_cv_.wait(lock, [&] { return holder_ != Holder::Own; });
        if (--wanted_ == 0) yield_.store(false, std::memory_order_relaxed);
      }
      if (holder_ != Holder::None) return false;
      holder_ = Holder::Other;
    }
    driving_here = true;
    while (!stop()) step(stop);
    driving_here = false;
    release();
    return true;
  }

  bool run(const std::function<bool()>& stop) override { return drive(stop); }
  void interrupt() override {
    // On the driving thread, `stop` is looked at before the next poll anyway.
    if (!driving_here) curl_multi_wakeup(multi_);
  }
  void unattended() override { call_own(); }

 private:
  using Clock = std::chrono::steady_clock;
  enum class Holder { None, Own, Other };

  static thread_local bool driving_here;

  Loop() : multi_(curl_multi_init()) {
    if (!multi_) return;
    runtime::set_idle_work(this);
    std::thread([this] { run_own(); }).detach();
  }

  bool take_if_free() {
    std::lock_guard lock(role_mutex_);
    if (holder_ != Holder::None || wanted_ > 0) return false;
    holder_ = Holder::Other;
    return true;
  }

  // Someone needs the loop: a caller that waits without running it, or posted work.
  bool needed() const {
    return sleepers_.load(std::memory_order_acquire) > 0 || posted_.load(std::memory_order_acquire);
  }

  // Wakes the loop's own thread if the loop lies idle while it is needed.
  void call_own() {
    if (!needed()) return;
    bool notify = false;
    {
      std::lock_guard lock(role_mutex_);
      notify = own_asleep_ && holder_ == Holder::None;
    }
    if (notify) role_cv_.notify_all();
  }

  void release() {
    bool notify = false;
    {
      std::lock_guard lock(role_mutex_);
      holder_ = Holder::None;
      notify = own_asleep_ && needed();
    }
    if (notify) role_cv_.notify_all();
  }

  // The loop's own thread runs the loop only while it is needed and no other thread has it, so
  // that a caller about to wait seldom has to ask it to give way.
  void run_own() {
    const std::function<bool()> stop = [this] {
      return yield_.load(std::memory_order_acquire) || !needed();
    };
    for (;;) {
      {
        std::unique_lock lock(role_mutex_);
        own_asleep_ = true;
        role_cv_.wait(lock, [&] { return holder_ == Holder::None && wanted_ == 0 && needed(); });
        own_asleep_ = false;
        holder_ = Holder::Own;
      }
      do step(stop);
      while (!stop());
      {
        std::lock_guard lock(role_mutex_);
        holder_ = Holder::None;
      }
      role_cv_.notify_all();
    }
  }

  // Ends a transfer that the loop drives; the last reference may go with it.
  void end(std::unordered_map<CURL*, std::shared_ptr<Transfer>>::iterator at) {
    curl_multi_remove_handle(multi_, at->first);
    active_.erase(at);
  }

  void apply(Op op, std::shared_ptr<Transfer>& t) {
    const auto at = active_.find(t->easy);
    switch (op) {
      case Op::Add:
        if (curl_multi_add_handle(multi_, t->easy) == CURLM_OK) {
          active_.emplace(t->easy, t);
        } else {
          finish(*t, CURLE_FAILED_INIT);
        }
        break;
      case Op::Resume:
        // May call on_body at once with what curl held back.
        if (at != active_.end()) curl_easy_pause(t->easy, CURLPAUSE_CONT);
        break;
      case Op::End:
        if (at != active_.end()) end(at);
        break;
    }
  }

  static void finish(Transfer& t, CURLcode result) {
    {
      std::lock_guard lock(t.mutex);
      t.done = true;
      t.result = result;
      if (!t.headers_done) curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &t.status);
    }
    t.wake();
  }

  // The work posted since the last turn, by the thread that has the loop.
  void apply_posted() {
    {
      std::lock_guard lock(mutex_);
      ops_swap_.swap(ops_);
      posted_.store(false, std::memory_order_release);
    }
    for (auto& [op, transfer] : ops_swap_) apply(op, transfer);
    ops_swap_.clear();
  }

  // One turn of the loop, by the thread that has it: the posted work, curl's, the time-outs,
  // then a poll unless `stop()` already holds.
  void step(const std::function<bool()>& stop) {
    apply_posted();

    int running = 0;
    curl_multi_perform(multi_, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      const auto at = active_.find(message->easy_handle);
      if (at == active_.end()) continue;
      const CURLcode result = message->data.result;
      finish(*at->second, result);
      end(at);
    }

    // Our own deadline, beside curl's: it also covers time spent paused.
    const auto now = Clock::now();
    auto wait = std::chrono::milliseconds(active_.empty() ? 60'000 : 1'000);
    for (auto at = active_.begin(); at != active_.end();) {
      Transfer& t = *at->second;
      if (now >= t.deadline) {
        {
          std::lock_guard lock(t.mutex);
          t.timed_out = true;
        }
        t.wake();
        const auto next = std::next(at);
        end(at);
        at = next;
        continue;
      }
      wait =
          std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(t.deadline - now) +
                             std::chrono::milliseconds(1));
      ++at;
    }
    if (stop()) return;
    long curl_wait = -1;
    curl_multi_timeout(multi_, &curl_wait);
    if (curl_wait >= 0) wait = std::min(wait, std::chrono::milliseconds(curl_wait));
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }

  CURLM* multi_;
  std::mutex mutex_;
  std::vector<std::pair<Op, std::shared_ptr<Transfer>>> ops_;

  std::mutex role_mutex_;
  std::condition_variable role_cv_;
  Holder holder_ = Holder::None;
  int wanted_ = 0;                  // threads waiting for the loop's own thread to give way
  std::atomic<bool> yield_{false};  // asks the loop's own thread to give way
  bool own_asleep_ = false;         // the loop's own thread waits for a turn
  std::atomic<int> sleepers_{0};
  std::atomic<bool> posted_{false};  // ops_ holds work

  // The thread that has the loop's alone.
  std::vector<std::pair<Op, std::shared_ptr<Transfer>>> ops_swap_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
};

thread_local bool Loop::driving_here = false;

void Transfer::wake() {
  if (sleeping.exchange(false, std::memory_order_acq_rel)) Loop::shared().unslept();
  waker.wake();
}

void Transfer::sleep() {
  const bool task = runtime::in_task();
  if (!task && Loop::shared().drive([this] { return waker.woken(); })) {
    waker.wait();  // returns at once: clears the wake-up that ended the drive
    return;
  }
  Loop::shared().slept(task);
  sleeping.store(true, std::memory_order_release);
  waker.wait();
  if (sleeping.exchange(false, std::memory_order_acq_rel)) Loop::shared().unslept();
}

}  // namespace detail

using detail::Loop;
using detail::Transfer;

void Cancel::cancel() const {
  std::vector<std::shared_ptr<Transfer>> live;
  {
    std::lock_guard lock(state_->mutex);
    state_->cancelled = true;
    for (auto& weak : state_->transfers) {
      if (auto transfer = weak.lock()) live.push_back(std::move(transfer));
    }
    state_->transfers.clear();
  }
  for (auto& transfer : live) {
    transfer->wake();
    Loop::shared().post(Loop::Op::End, std::move(transfer));
  }
}

Response::Response(std::shared_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
Response::Response(Response&&) noexcept = default;

Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    if (transfer_) Loop::shared().post(Loop::Op::End, std::move(transfer_));
    transfer_ = std::move(other.transfer_);
  }
  return *this;
}

Response::~Response() {
  if (transfer_) Loop::shared().post(Loop::Op::End, std::move(transfer_));
}

Outcome<Response> Response::start(const Client& client, Request request) {
  auto t = std::make_shared<Transfer>();
  t->cancel = client.cancel().state_;
  t->deadline = std::chrono::steady_clock::now() + client.timeouts().total;
  t->easy = curl_easy_init();
  if (!t->easy || !Loop::shared().ok())
    return std::unexpected(t->fail(TransportError::Kind::Failed, "init"));
  {
    std::lock_guard lock(t->cancel->mutex);
    if (t->cancel->cancelled)
      return std::unexpected(TransportError{TransportError::Kind::Cancelled, "cancelled"});
    auto& transfers = t->cancel->transfers;
    std::erase_if(transfers, [](const auto& weak) { return weak.expired(); });
    transfers.push_back(t);
  }

  CURL* e = t->easy;
  bool ok = true;
  auto set = [&](CURLcode code) { ok = ok && code == CURLE_OK; };
  set(curl_easy_setopt(e, CURLOPT_URL, request.url_.c_str()));
  set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
  // A connection of its own per request, closed after it, as if each had its own client.
  set(curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L));
  set(curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L));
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

  Response response(t);
  Loop::shared().post(Loop::Op::Add, t);
  if (auto error = t->wait([&] { return t->headers_done; })) return std::unexpected(*error);
  std::lock_guard lock(t->mutex);
  if (t->done && t->result != CURLE_OK) {
    // A failure before the headers means no response; after them, the body read reports it.
    if (!t->headers_done) return std::unexpected(t->finished_error());
  }
  if (!t->headers_done && t->done && t->status == 0)
    return std::unexpected(t->fail(TransportError::Kind::Failed, "no response"));
  return response;
}

long Response::status() const {
  std::lock_guard lock(transfer_->mutex);
  return transfer_->status;
}

std::optional<std::string> Response::header(std::string_view name) const {
  std::lock_guard lock(transfer_->mutex);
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
  bool resume = false;
  {
    std::lock_guard lock(t.mutex);
    if (t.paused && t.pending.size() <= kPendingLimit / 2) {
      t.paused = false;
      resume = true;
    }
  }
  if (resume) Loop::shared().post(Loop::Op::Resume, transfer_);
  if (auto error = t.wait([&] { return !t.pending.empty(); })) return std::unexpected(*error);
  std::lock_guard lock(t.mutex);
  if (!t.pending.empty()) {
    if (t.pending.size() <= kPieceLimit) {
      // All of it: handed over without a copy, the buffers trading places.
      t.current.swap(t.pending);
      t.pending.clear();
    } else {
      t.current.assign(t.pending, 0, kPieceLimit);
      t.pending.erase(0, kPieceLimit);
    }
    return std::optional<std::string_view>(t.current);
  }
  if (t.result != CURLE_OK) return std::unexpected(t.finished_error());
  return std::optional<std::string_view>();
}

}  // namespace zemta::net
