// The transport's wire format, as shell/page/ipc.js speaks it.
//
// A call: POST shell-ipc://localhost/<cmd|op>/<name>?body=<format>[&token=<t>]. cmd names an
// application command, op a shell operation. Formats of the body:
//   json  the argument object as JSON text;
//   bin   u32 JSON length, u32 blob count, u64 length of each blob (all little-endian), the JSON
//         (typed arrays replaced by {"__shellBlob": n}), then the blobs;
//   one   one blob as the whole body, with &length=<its size>&args=<the JSON, URI-encoded>;
//   raw   the bytes the page passed in place of an argument object.
//   With &token=<t> the request has no body of its own: its body went ahead under the token.
// A body sent ahead, each request POST shell-ipc://localhost/part/<t>?…:
//   offset=<o>&length=<l>[&total=<n>]  the l bytes at o. The body is n bytes long: the first
//         part to say so fixes it; a body whose first part says it is reserved whole and also
//         written to disk as it arrives (a binary argument; a text's size is known at its end).
//         Parts may come in any order; a body has at most 65,536 and a page at most 1 GiB
//         staged. A part that overlaps another, reaches past n, is not l bytes or breaks a limit
//         is refused, and drops its body: the token takes nothing more.
//   file=1&total=<n>  the body is the engine's download of a blob of the page, named
//         "shell-stage-<t>-<n>", which may start before or after this word.
//   check=1  the page waits for the check of the staged file (see App::check_staged_files):
//         answered once the file is whole and checked, with null or the check's refusal.
//   abandon=1  the page lets go of the body.
//   A call is refused unless every byte of the body it names has arrived (a download's call
//   waits for it to end); a body is the one call's that names it, and goes with the page.
//
// An answer, to a call or a part, never cached and open to the page's origin:
//   200 application/json  the answer's JSON text ("null" for none, and for a part taken);
//   200 application/x-shell-bytes  a binary answer, whose body is only its token t: the bytes
//         reach the page by the page function `bytes` below, possibly before this answer;
//   200 application/octet-stream  a binary answer as the body itself, where its window is gone;
//   400 text/plain  the refusal.
// The shell also calls functions of the page's transport, `window.__shellIpc` (their names are
// in page_functions.hpp), each only where the page has it (`released` only of a page that held):
//   bytes(t, data, offset, size)  a binary answer of `size` bytes in parts of at most 6 MiB,
//         `data` the Base64 text of the part at `offset`; an empty answer is one empty part;
//   channel(id, message)  a message of the page's channel `id` (made by `registerChannel`), as
//         JSON, in the order the application sent them, while the page lives;
//   event(name, payload)  an event the application emits, to a page that listens to it (the
//         ops event.listen and event.unlisten);
//   closing()  the user closes the window: answers true once the page's close handlers have
//         settled, or "held" as soon as the page holds the close (null without the function);
//   released()  after "held": answers once what the page holds has settled, true when the close
//         handlers have too, false when one still runs (see closing.cpp).

#include "wire.hpp"

#include <charconv>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "body_reader.hpp"
#include "shell/serving.hpp"
#include "staged_bodies.hpp"

namespace shell::impl {
namespace {

std::uint64_t read_le(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

bool truncated(std::string& problem) {
  problem = "truncated call body";
  return false;
}

}  // namespace

std::optional<WireRequest> parse_request(WebKitURISchemeRequest* request) {
  WireRequest wire;
  if (GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED_QUERY,
                              nullptr)) {
    if (const char* query = g_uri_get_query(uri)) {
      std::string_view q = query;
      while (!q.empty()) {
        auto amp = q.find('&');
        std::string_view pair = q.substr(0, amp);
        auto eq = pair.find('=');
        if (eq != std::string_view::npos)
          wire.params[std::string(pair.substr(0, eq))] = percent_decode(pair.substr(eq + 1));
        q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
      }
    }
    g_uri_unref(uri);
  }
  std::string path = webkit_uri_scheme_request_get_path(request);
  auto slash = path.find('/', 1);
  if (path.size() < 2 || slash == std::string::npos) return std::nullopt;
  wire.route = path.substr(1, slash - 1);
  wire.name = percent_decode(path.substr(slash + 1));
  return wire;
}

std::optional<std::uint64_t> whole_number(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

PartRequest parse_part(const WireRequest& wire) {
  PartRequest part;
  part.token = whole_number(wire.name);
  auto param = [&](const char* key) -> std::optional<std::string_view> {
    auto it = wire.params.find(key);
    if (it == wire.params.end()) return std::nullopt;
    return it->second;
  };
  if (auto total = param("total")) {
    part.total = whole_number(*total);
    if (!part.total || *part.total == 0) return part;
  }
  if (!part.token) return part;
  if (param("abandon")) {
    part.kind = PartRequest::Kind::Abandon;
  } else if (param("check")) {
    part.kind = PartRequest::Kind::Check;
  } else if (param("file")) {
    if (part.total) part.kind = PartRequest::Kind::File;
  } else {
    auto offset = whole_number(param("offset").value_or("")),
         length = whole_number(param("length").value_or(""));
    if (!offset || !length || *length == 0 || *length > ~std::uint64_t{0} - *offset) return part;
    part.offset = *offset;
    part.length = *length;
    part.kind = PartRequest::Kind::Bytes;
  }
  return part;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_stage_name(std::string_view name) {
  constexpr std::string_view prefix = "shell-stage-";
  if (!name.starts_with(prefix)) return std::nullopt;
  std::string_view rest = name.substr(prefix.size());
  auto number = [&](std::uint64_t& value) {
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (ec != std::errc{} || end == rest.data()) return false;
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    return true;
  };
  std::uint64_t token = 0, total = 0;
  if (!number(token) || !rest.starts_with('-')) return std::nullopt;
  rest.remove_prefix(1);
  if (!number(total) || (!rest.empty() && rest.front() != '.')) return std::nullopt;
  return std::pair{token, total};
}

bool decode_body(const std::string& kind, std::map<std::string, std::string>& params,
                 BodyReader& body, Invocation& call, std::string& problem,
                 std::shared_ptr<SpooledFile> spooled) {
  try {
    if (kind == "one") {
      auto size = whole_number(params["length"]);
      if (!size) return truncated(problem);
      call.args = nlohmann::json::parse(params["args"]);
      call.blobs.emplace_back();
      // A file the whole body is in stands for the blob, unread (see `Invocation::spooled`).
      if (auto file = body.take_file(*size))
        spooled = std::move(file);
      else if (!body.append(call.blobs.back(), *size)) {
        call.blobs.clear();
        return truncated(problem);
      }
      if (!call.args.is_object()) return problem = "arguments must be a JSON object", false;
      // The file stands for the blob only when it holds just the blob's bytes.
      if (body.remaining().value_or(1) != 0) spooled.reset();
      call.spooled.resize(call.blobs.size());
      call.spooled.back() = std::move(spooled);
      return true;
    }
    if (kind == "raw") {
      call.raw_body = true;
      call.blobs.emplace_back();
      body.append(call.blobs.back());
      return true;
    }
    if (kind == "json" || kind.empty()) {
      std::vector<std::uint8_t> text;
      body.append(text);
      call.args = text.empty() ? nlohmann::json::object() : nlohmann::json::parse(text);
    } else if (kind == "bin") {
      std::vector<std::uint8_t> head;
      if (!body.append(head, 8)) return truncated(problem);
      std::uint64_t json_len = read_le(head.data(), 4), count = read_le(head.data() + 4, 4);
      // Without a declared length, a count past what arrives shows as a short read below.
      if (auto left = body.remaining(); left && (count > *left / 8 || json_len > *left - 8 * count))
        return truncated(problem);
      head.clear();
      if (!body.append(head, 8 * count)) return truncated(problem);
      std::vector<std::uint8_t> text;
      if (!body.append(text, json_len)) return truncated(problem);
      call.args = nlohmann::json::parse(text);
      for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t length = read_le(head.data() + 8 * i, 8);
        if (auto left = body.remaining(); left && length > *left) return truncated(problem);
        call.blobs.emplace_back();
        if (!body.append(call.blobs.back(), length)) {
          call.blobs.clear();
          return truncated(problem);
        }
      }
    } else {
      return problem = "unknown call body format", false;
    }
  } catch (const nlohmann::json::exception& e) {
    problem = std::string("arguments are not valid JSON: ") + e.what();
    return false;
  }
  if (!call.args.is_object()) return problem = "arguments must be a JSON object", false;
  return true;
}

}  // namespace shell::impl
