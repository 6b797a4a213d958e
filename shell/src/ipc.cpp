// A call from a page: its route (the shell's own operation or an application command), the
// calling window, the answer path and the channels it may name.

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "answers.hpp"
#include "app_impl.hpp"
#include "body_reader.hpp"
#include "responses.hpp"
#include "staged_bodies.hpp"
#include "wire.hpp"

namespace shell::impl {
namespace {

// A call whose route is known, with the body it names if it went ahead: read, checked and
// handed on.
void take_call(AppImpl* app, const std::shared_ptr<WindowImpl>& window,
               WebKitURISchemeRequest* request, WireRequest wire,
               std::shared_ptr<StagedBody> staged) {
  const std::string& route = wire.route;
  const std::string name = wire.name;
  Invocation call;
  call.command = name;
  call.window_label = window->name;
  std::string kind = wire.params["body"];
  call.raw_body = kind == "raw";
  // Read and parsed only when the handler asks, off the event loop for a command that runs on
  // a task of its own.
  call.body_decoder =
      [kind, params = std::move(wire.params), body = std::make_shared<BodyReader>(request, *app),
       staged = std::move(staged)](Invocation& self) mutable -> std::optional<std::string> {
    std::string problem;
    if (!params.contains("token")) {
      if (decode_body(kind, params, *body, self, problem)) return std::nullopt;
      return problem;
    }
    auto taken = staged && staged->whole() ? staged->take() : std::nullopt;
    if (!taken) return "truncated call body";
    if (decode_body(kind, params, *taken->body, self, problem, std::move(taken->spooled)))
      return std::nullopt;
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

  auto wire = parse_request(request);
  if (!wire) return answer(request, Reply::error("malformed call"));
  if (wire->route == "part") {
    if (!window->local_page()) return answer(request, Reply::error("call body part not allowed"));
    PartRequest parsed = parse_part(*wire);
    if (parsed.kind == PartRequest::Kind::Check) {
      g_object_ref(request);
      // Answered on the event loop, though a body let go of elsewhere may answer as it goes.
      return await_check(*window, *parsed.token,
                         [app, request, weak = std::weak_ptr<WindowImpl>(window),
                          page = window->page](Reply reply) {
                           app->run_on_main([request, weak, page, reply = std::move(reply)] {
                             auto target = weak.lock();
                             answer(request, reply, target && page->alive ? target.get() : nullptr);
                             g_object_unref(request);
                           });
                         });
    }
    BodyReader part(request, *app);
    return answer(request, receive_part(*window, parsed, part));
  }
  // The body sent ahead belongs to this call alone from now on, whatever becomes of it.
  std::shared_ptr<StagedBody> staged;
  std::uint64_t token = 0;
  if (auto named = wire->params.find("token"); named != wire->params.end())
    if (auto number = whole_number(named->second)) staged = take_staged(*window, token = *number);
  if (!staged || !staged->claimed)
    return take_call(app, window, request, std::move(*wire), std::move(staged));
  // Its download is still under way: the call goes on once the file is whole.
  g_object_ref(request);
  staged->waiting = [app, request, weak = std::weak_ptr<WindowImpl>(window), page = window->page,
                     wire = std::move(*wire), token, staged]() mutable {
    auto target = weak.lock();
    if (target) {
      auto it = target->staged.find(token);
      if (it != target->staged.end() && it->second == staged) target->staged.erase(it);
    }
    if (target && target->page == page && page->alive)
      take_call(app, target, request, std::move(wire), std::move(staged));
    else
      fail_request(request, "call from a page that is gone");
    g_object_unref(request);
  };
}

}  // namespace shell::impl
