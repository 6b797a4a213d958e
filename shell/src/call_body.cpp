#include "call_body.hpp"

#include <charconv>
#include <iterator>

#include <nlohmann/json.hpp>

namespace shell::impl {
namespace {

std::uint64_t read_le(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// What one page may hold staged at a time, over all its tokens.
constexpr std::uint64_t kMaxStagedBytes = 1ull << 30;

}  // namespace

std::optional<std::uint64_t> whole_number(const std::string& text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

Reply receive_part(WindowImpl& window, const std::string& token,
                   std::map<std::string, std::string>& params, BodyReader& body) {
  auto key = whole_number(token);
  auto offset = whole_number(params["offset"]), length = whole_number(params["length"]),
       total = whole_number(params["total"]);
  if (!key) return Reply::error("malformed call body part");
  if (params.contains("abandon")) {
    window.staged.erase(*key);
    return Reply::json("null");
  }
  auto refuse = [&](const char* problem) {
    window.staged.erase(*key);
    return Reply::error(problem);
  };
  if (!offset || !length || !total || *length == 0 || *total > kMaxStagedBytes ||
      *offset > *total || *length > *total - *offset)
    return refuse("malformed call body part");
  auto& slot = window.staged[*key];
  if (!slot) {
    std::uint64_t held = 0;
    for (const auto& [other, entry] : window.staged)
      if (entry) held += entry->total;
    if (*total > kMaxStagedBytes - held) return refuse("call body too large");
    slot = std::make_shared<StagedBody>();
    slot->total = *total;
    reserve_for(slot->bytes, static_cast<std::size_t>(*total));
    slot->spool = SpoolWriter::open(window.app->spool_folder);
  }
  StagedBody& staged = *slot;
  if (staged.total != *total) return refuse("malformed call body part");
  // Neither the part before nor the one after may reach into this one.
  auto next = staged.parts.lower_bound(*offset);
  if (next != staged.parts.end() && next->first < *offset + *length)
    return refuse("malformed call body part");
  if (next != staged.parts.begin() && std::prev(next)->first + std::prev(next)->second > *offset)
    return refuse("malformed call body part");
  if (staged.bytes.size() < *offset + *length)
    staged.bytes.resize(static_cast<std::size_t>(*offset + *length));
  if (!body.read_exact(staged.bytes.data() + *offset, *length))
    return refuse("truncated call body");
  if (staged.spool) staged.spool->write(staged.bytes.data() + *offset, *offset, *length);
  staged.parts.emplace(*offset, *length);
  staged.received += *length;
  return Reply::json("null");
}

std::shared_ptr<StagedBody> take_staged(WindowImpl& window, const std::string& token) {
  auto key = whole_number(token);
  if (!key) return nullptr;
  auto it = window.staged.find(*key);
  if (it == window.staged.end()) return nullptr;
  auto staged = std::move(it->second);
  window.staged.erase(it);
  return staged;
}

bool decode_body(const std::string& kind, std::map<std::string, std::string>& params,
                 BodyReader& body, Invocation& call, std::string& problem,
                 const std::shared_ptr<StagedBody>& staged) {
  try {
    if (kind == "staged") {
      if (!staged || staged->received != staged->total)
        return problem = "truncated call body", false;
      call.args = nlohmann::json::parse(params["args"]);
      if (!call.args.is_object()) return problem = "arguments must be a JSON object", false;
      // A spool that failed is given up; the bytes in memory still serve the call.
      auto spooled = staged->spool ? staged->spool->finish() : nullptr;
      call.blobs.push_back(std::move(staged->bytes));
      call.spooled.resize(call.blobs.size());
      call.spooled.back() = std::move(spooled);
      return true;
    }
    if (kind == "one") {
      auto size = whole_number(params["length"]);
      if (!size) return problem = "truncated call body", false;
      call.args = nlohmann::json::parse(params["args"]);
      call.blobs.emplace_back();
      if (!body.append(call.blobs.back(), *size)) {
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
