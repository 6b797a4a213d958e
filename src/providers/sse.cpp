#include "providers/sse.hpp"

#include <algorithm>
#include <cstring>

#include <simdjson.h>

#include "providers/provider.hpp"

namespace zemta::providers::sse {

AppError invalid(std::string_view message) {
  return AppError::invalid(std::string(message));
}

namespace {

using nlohmann::json;

// Past this size an event's value and the parser's room for it are not kept for the next one.
constexpr std::size_t kReusedValueLimit = 256 * 1024;

// Past this many members on either side an object is read afresh, which bounds the search for
// members that went away.
constexpr std::size_t kReusedMembers = 32;

// Reads simdjson's value into nlohmann's `out`, reusing the strings, arrays and members `out`
// held for the event before (a stream's events share their shape, so the next one allocates
// little). nlohmann keeps non-negative integers unsigned and negative ones signed, "-0" too;
// simdjson reads "-0" and "0" alike, so `zero` tells whether an integer zero was met.
void convert(simdjson::dom::element element, json& out, bool& zero) {
  switch (element.type()) {
    case simdjson::dom::element_type::ARRAY: {
      if (!out.is_array()) out = json::array();
      auto& elements = out.get_ref<json::array_t&>();
      const simdjson::dom::array array = element.get_array().value_unsafe();
      std::size_t count = 0;
      for (simdjson::dom::element e : array) {
        convert(e, count < elements.size() ? elements[count] : elements.emplace_back(), zero);
        ++count;
      }
      elements.resize(count);
      return;
    }
    case simdjson::dom::element_type::OBJECT: {
      if (!out.is_object()) out = json::object();
      auto& members = out.get_ref<json::object_t&>();
      const simdjson::dom::object object = element.get_object().value_unsafe();
      if (members.size() > kReusedMembers || object.size() > kReusedMembers) {
        members.clear();
      } else {
        std::erase_if(members,
                      [&](const auto& member) { return object.at_key(member.first).error(); });
      }
      // A repeated name is read again into the same member, so its last value stands.
      for (const auto [key, value] : object) {
        auto it = members.find(key);
        if (it == members.end()) it = members.emplace(std::string(key), nullptr).first;
        convert(value, it->second, zero);
      }
      return;
    }
    case simdjson::dom::element_type::STRING:
      if (auto* held = out.get_ptr<json::string_t*>()) {
        held->assign(element.get_string().value_unsafe());
      } else {
        out = std::string(element.get_string().value_unsafe());
      }
      return;
    // Scalars are assigned, which sets their kind along with the value.
    case simdjson::dom::element_type::INT64: {
      const std::int64_t v = element.get_int64().value_unsafe();
      if (v < 0) {
        out = v;
      } else {
        out = static_cast<std::uint64_t>(v);
        zero = zero || v == 0;
      }
      return;
    }
    case simdjson::dom::element_type::UINT64:
      out = element.get_uint64().value_unsafe();
      return;
    case simdjson::dom::element_type::DOUBLE:
      out = element.get_double().value_unsafe();
      return;
    case simdjson::dom::element_type::BOOL:
      out = element.get_bool().value_unsafe();
      return;
    case simdjson::dom::element_type::NULL_VALUE:
      out = nullptr;
      return;
  }
}

bool has_minus_zero(std::string_view text) {
  for (auto at = text.find('-'); at != std::string_view::npos; at = text.find('-', at + 1)) {
    if (at + 1 < text.size() && text[at + 1] == '0') return true;
  }
  return false;
}

}  // namespace

Parser::Parser() = default;
Parser::~Parser() = default;
Parser::Parser(Parser&&) noexcept = default;
Parser& Parser::operator=(Parser&&) noexcept = default;

Result<bool> Parser::push(std::string_view bytes, const Handler& handler) {
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  while (p != end) {
    // No further than the line may reach, so an oversized line is refused unread beyond that.
    const std::size_t room = kEventLimit - line_buffer_.size() - data_buffer_.size();
    const auto left = static_cast<std::size_t>(end - p);
    const void* lf = std::memchr(p, '\n', std::min(left, room + 1));
    const std::size_t length =
        lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - p) + 1 : left;
    if (length > room) return fail(invalid("单个流事件超过大小限制"));
    const std::string_view piece(p, length);
    p += length;
    if (!lf) {
      line_buffer_.append(piece);
      break;
    }
    // A line that arrived whole is classified in place, without a copy.
    std::string_view text = piece;
    if (!line_buffer_.empty()) {
      line_buffer_.append(piece);
      text = line_buffer_;
    }
    text.remove_suffix(1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    auto outcome = line(text, handler);
    line_buffer_.clear();
    if (outcome) return std::move(*outcome);
  }
  return false;
}

std::optional<Result<bool>> Parser::line(std::string_view text, const Handler& handler) {
  if (text.empty()) return dispatch(handler);
  if (text.starts_with("data:")) {
    text.remove_prefix(5);
    if (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    data_buffer_.append(text);
    data_buffer_.push_back('\n');
  } else if (text.starts_with("event:")) {
    text.remove_prefix(6);
    if (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    error_event_ = text == "error";
  }
  return std::nullopt;
}

bool Parser::parse_data() {
  const std::size_t size = data_buffer_.size();
  // simdjson reads a little past the text: the buffer's own spare room serves.
  data_buffer_.reserve(size + simdjson::SIMDJSON_PADDING);
  if (!json_) json_ = std::make_unique<simdjson::dom::parser>();
  simdjson::dom::element root;
  if (json_->parse(data_buffer_.data(), size, false).get(root) == simdjson::SUCCESS) {
    bool zero = false;
    convert(root, value_, zero);
    if (!zero || !has_minus_zero(data_buffer_)) return true;
  }
  // What simdjson refuses (a byte-order mark, integers past 64 bits, deeper nesting) or may read
  // otherwise ("-0") is nlohmann's to read, and its verdict stands.
  value_ = json::parse(data_buffer_, nullptr, false);
  return !value_.is_discarded();
}

std::optional<Result<bool>> Parser::dispatch(const Handler& handler) {
  if (error_event_) {
    // value_ itself, never a copy: an event may nest millions of levels deep, and a copy
    // recurses once per level. What is not JSON is discarded and classifies as no code.
    parse_data();
    return fail(stream_error(value_));
  }
  if (data_buffer_ == "[DONE]\n") return Result<bool>(true);
  if (data_buffer_.empty()) return std::nullopt;
  if (!parse_data()) return fail(invalid("SSE 事件不是有效 JSON"));
  if (const auto* members = value_.get_ptr<const json::object_t*>()) {
    const auto error = members->find("error");
    if (error != members->end() && !error->second.is_null()) return fail(stream_error(value_));
  }
  auto handled = handler(value_);
  if (!handled) return fail(handled.error());
  if (*handled) return Result<bool>(true);
  // What a big event needed is not kept for the rest of the stream.
  if (data_buffer_.size() > kReusedValueLimit) {
    value_ = nullptr;
    json_.reset();
  }
  data_buffer_.clear();
  return std::nullopt;
}

Result<void> read(net::Response& response, const Handler& handler) {
  Parser parser;
  while (true) {
    auto chunk = response.next_chunk();
    if (!chunk) return fail(invalid("流式响应中断"));
    if (!*chunk) break;
    auto pushed = parser.push(**chunk, handler);
    if (!pushed) return fail(pushed.error());
    if (*pushed) return {};
  }
  auto last = parser.push("\n\n", handler);
  if (!last) return fail(last.error());
  return {};
}

}  // namespace zemta::providers::sse
