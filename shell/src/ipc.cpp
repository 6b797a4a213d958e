// A call from a page: its route (the shell's own operation or an application command), the
// calling window, the answer path and the channels it may name.

#include <algorithm>
#include <cstring>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "answers.hpp"
#include "app_impl.hpp"
#include "call_body.hpp"
#include "responses.hpp"

namespace shell::impl {
namespace {

// Calls whose pieces stopped coming never complete; beyond this many, the oldest is dropped.
constexpr std::size_t kMaxPendingBodies = 4;

// Keeps one piece of a body sent in pieces: the whole body once every piece of its call is in,
// in index order whatever order they came in; an empty optional while pieces are missing.
std::expected<std::optional<std::vector<std::uint8_t>>, std::string> take_piece(
    AppImpl& app, const std::shared_ptr<Page>& page, std::map<std::string, std::string>& params,
    std::vector<std::uint8_t> bytes) {
  auto token = whole_number(params["token"]), index = whole_number(params["index"]),
       count = whole_number(params["count"]);
  if (!token || !index || !count || *count == 0 || *index >= *count || *count > (1u << 16))
    return std::unexpected("malformed body piece");
  auto& pending = app.pending_bodies;
  std::erase_if(pending, [](const AppImpl::PendingBody& body) {
    auto owner = body.page.lock();
    return !owner || !owner->alive;
  });
  auto it = std::ranges::find_if(pending, [&](const AppImpl::PendingBody& body) {
    return body.token == *token && body.page.lock() == page;
  });
  if (it == pending.end()) {
    if (pending.size() >= kMaxPendingBodies) pending.pop_front();
    auto& body = pending.emplace_back();
    body.page = page;
    body.token = *token;
    body.pieces.resize(*count);
    body.arrived.resize(*count);
    body.missing = *count;
    it = std::prev(pending.end());
  }
  if (it->pieces.size() != *count || it->arrived[*index]) {
    pending.erase(it);
    return std::unexpected("malformed body piece");
  }
  it->pieces[*index] = std::move(bytes);
  it->arrived[*index] = true;
  if (--it->missing > 0) return std::nullopt;
  std::size_t total = 0;
  for (const auto& piece : it->pieces) total += piece.size();
  std::vector<std::uint8_t> whole;
  whole.reserve(total);
  for (const auto& piece : it->pieces) whole.insert(whole.end(), piece.begin(), piece.end());
  pending.erase(it);
  return whole;
}

// A call whose route is known, with what it staged before: read, checked and handed on.
void take_call(AppImpl* app, const std::shared_ptr<WindowImpl>& window,
               WebKitURISchemeRequest* request, std::string kind,
               std::map<std::string, std::string> params, const std::string& route,
               const std::string& name, std::shared_ptr<StagedBody> staged) {
  std::shared_ptr<BodyReader> body;
  if (kind == "part") {
    if (route == "cmd" && !window->local_page())
      return answer(request, Reply::error("command " + name + " not allowed from this page"));
    std::vector<std::uint8_t> bytes;
    BodyReader(request, *app).append(bytes);
    auto whole = take_piece(*app, window->page, params, std::move(bytes));
    if (!whole) return answer(request, Reply::error(whole.error()));
    if (!*whole) {
      std::vector<std::pair<const char*, std::string>> headers{
          {"Access-Control-Allow-Origin", kAssetOrigin}, {"Cache-Control", "no-store"}};
      return finish(request, 200, "application/x-shell-part", bytes_of(std::string("null")),
                    headers);
    }
    kind = "json";
    body = std::make_shared<BodyReader>(std::move(**whole), *app);
  } else {
    body = std::make_shared<BodyReader>(request, *app);
  }

  Invocation call;
  call.command = name;
  call.window_label = window->name;
  call.raw_body = kind == "raw";
  // Read and parsed only when the handler asks, off the event loop for a command that runs on
  // a task of its own.
  call.body_decoder = [kind, params, body,
                       staged](Invocation& self) mutable -> std::optional<std::string> {
    std::string problem;
    if (decode_body(kind, params, *body, self, problem, staged)) return std::nullopt;
    return problem;
  };

  if (route == "op") {
    if (!operation_allowed(app->manifest, name, window->name, window->local_page()))
      return answer(request, Reply::error("operation " + name + " not allowed"));
    if (auto problem = call.decode_body()) return answer(request, Reply::error(*problem));
    return answer(request, app->operation(*window, name, call.args));
  }
  if (route != "cmd") return answer(request, Reply::error("malformed call"));
  if (!window->local_page())
    return answer(request, Reply::error("command " + name + " not allowed from this page"));
  call.body_decoder = [name, decode = std::move(call.body_decoder)](
                          Invocation& self) -> std::optional<std::string> {
    auto problem = decode(self);
    // A raw body is the command's to refuse, naming the key it wanted.
    if (!problem || self.raw_body) return std::nullopt;
    return "command " + name + ": " + *problem;
  };
  if (app->decoding == BodyDecoding::BeforeHandler) {
    if (auto refusal = call.decode_body()) return answer(request, Reply::error(*refusal));
  }

  g_object_ref(request);
  std::weak_ptr<WindowImpl> weak = window;
  ++app->calls_in_flight;
  auto responder =
      std::make_shared<Responder>([app, request, weak, page = window->page](Reply reply) {
        --app->calls_in_flight;
        app->run_on_main([request, weak, page, reply = std::move(reply)]() mutable {
          auto target = weak.lock();
          answer(request, std::move(reply), target && page->alive ? target.get() : nullptr);
          g_object_unref(request);
        });
      });
  call.responder = responder;
  call.resolve_channel =
      [app, weak, page = window->page](const nlohmann::json& value) -> std::shared_ptr<Channel> {
    if (!value.is_object() || value.size() != 1) return nullptr;
    auto it = value.find(kChannelKey);
    if (it == value.end() || !it->is_number_unsigned()) return nullptr;
    return std::make_shared<ChannelImpl>(app, weak, page, it->get<std::uint64_t>());
  };
  bool handled = app->handler && app->handler(std::move(call), *app);
  if (!handled) responder->answer(Reply::error("command " + name + " not found"));
}

}  // namespace

void on_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<AppImpl*>(data);
  auto window = app->shared_window_of(webkit_uri_scheme_request_get_web_view(request));
  if (!window) return fail_request(request, "call from an unknown web view");
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method && std::strcmp(method, "OPTIONS") == 0) return answer(request, Reply::json("null"));

  std::string path = webkit_uri_scheme_request_get_path(request);
  std::map<std::string, std::string> params;
  if (GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED_QUERY,
                              nullptr)) {
    if (const char* query = g_uri_get_query(uri)) {
      std::string_view q = query;
      while (!q.empty()) {
        auto amp = q.find('&');
        std::string_view pair = q.substr(0, amp);
        auto eq = pair.find('=');
        if (eq != std::string_view::npos)
          params[std::string(pair.substr(0, eq))] = percent_decode(pair.substr(eq + 1));
        q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
      }
    }
    g_uri_unref(uri);
  }
  std::string kind = params["body"];
  auto slash = path.find('/', 1);
  if (path.size() < 2 || slash == std::string::npos)
    return answer(request, Reply::error("malformed call"));
  std::string route = path.substr(1, slash - 1), name = percent_decode(path.substr(slash + 1));

  if (route == "part") {
    if (!window->local_page()) return answer(request, Reply::error("call body part not allowed"));
    BodyReader part(request, *app);
    return answer(request, receive_part(*window, name, params, part));
  }
  // The parts sent before belong to this call alone from now on, whatever becomes of it.
  std::shared_ptr<StagedBody> staged;
  if (kind == "staged") staged = take_staged(*window, params["token"]);
  if (staged && staged->claimed) {
    // Its download is still under way: the call goes on once the file is whole.
    auto token = *whole_number(params["token"]);
    g_object_ref(request);
    staged->waiting = [app, request, weak = std::weak_ptr<WindowImpl>(window), page = window->page,
                       kind, params, route, name, token, staged]() mutable {
      auto target = weak.lock();
      if (target) {
        auto it = target->staged.find(token);
        if (it != target->staged.end() && it->second == staged) target->staged.erase(it);
      }
      if (target && target->page == page && page->alive)
        take_call(app, target, request, std::move(kind), std::move(params), route, name,
                  std::move(staged));
      else
        fail_request(request, "call from a page that is gone");
      g_object_unref(request);
    };
    return;
  }
  take_call(app, window, request, std::move(kind), std::move(params), route, name,
            std::move(staged));
}

}  // namespace shell::impl
