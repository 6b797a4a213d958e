#include "call_body.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

namespace shell::impl {
namespace {

std::uint64_t read_le(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

bool decode_body(const std::string& kind, std::map<std::string, std::string>& params,
                 BodyReader& body, Invocation& call, std::string& problem) {
  try {
    if (kind == "one") {
      const std::string& length = params["length"];
      std::uint64_t size = 0;
      auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), size);
      if (ec != std::errc{} || end != length.data() + length.size() || length.empty())
        return problem = "truncated call body", false;
      call.args = nlohmann::json::parse(params["args"]);
      call.blobs.emplace_back();
      if (!body.append(call.blobs.back(), size)) {
        call.blobs.clear();
        return problem = "truncated call body", false;
      }
      if (!call.args.is_object()) return problem = "arguments must be a JSON object", false;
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
      if (!body.append(head, 8)) return problem = "truncated call body", false;
      std::uint64_t json_len = read_le(head.data(), 4), count = read_le(head.data() + 4, 4);
      // Without a declared length, a count past what arrives shows as a short read below.
      if (auto left = body.remaining(); left && (count > *left / 8 || json_len > *left - 8 * count))
        return problem = "truncated call body", false;
      head.clear();
      if (!body.append(head, 8 * count)) return problem = "truncated call body", false;
      std::vector<std::uint8_t> text;
      if (!body.append(text, json_len)) return problem = "truncated call body", false;
      call.args = nlohmann::json::parse(text);
      for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t length = read_le(head.data() + 8 * i, 8);
        if (auto left = body.remaining(); left && length > *left)
          return problem = "truncated call body", false;
        call.blobs.emplace_back();
        if (!body.append(call.blobs.back(), length)) {
          call.blobs.clear();
          return problem = "truncated call body", false;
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
