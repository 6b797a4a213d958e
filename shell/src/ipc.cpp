// A call from a page: its route (the shell's own operation or an application command), the
// calling window, the answer path and the channels it may name.

#include <cstring>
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

  Invocation call;
  call.command = name;
  call.window_label = window->name;
  call.raw_body = kind == "raw";
  // Read and parsed only when the handler asks, off the event loop for a command that runs on
  // a task of its own.
  auto body = std::make_shared<BodyReader>(request, *app);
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

}  // namespace shell::impl
