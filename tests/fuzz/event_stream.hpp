#pragma once

// The event-stream reader driven three ways over one body (whole, in chunks, one byte at a
// time) and a plain reader written straight from the stream format as the oracle: it keeps the
// whole line and the whole event and asks nlohmann's parser for every event's value.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "check.hpp"
#include "error/app_error.hpp"
#include "providers/provider.hpp"
#include "providers/sse.hpp"

namespace zemta::fuzz {

using nlohmann::json;

// What a stream gave: the events the handler saw, compactly, and how it ended.
struct Outcome {
  std::vector<std::string> events;
  std::string end;  // "finished", "more" or the error's display text
};

// The test's handler: an object with a "stop" member ends the stream, one with "fail" fails it.
inline Result<bool> decide(const json& value) {
  if (value.is_object() && value.contains("fail")) return fail(AppError::invalid("handler failed"));
  return value.is_object() && value.contains("stop");
}

// Same kind at every level, not only equal by value (1 and 1.0, or signed and unsigned 1).
inline bool same_value(const json& a, const json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same_value(a[i], b[i])) return false;
      }
      return true;
    }
    case json::value_t::object: {
      if (a.size() != b.size()) return false;
      for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
        if (ia.key() != ib.key() || !same_value(ia.value(), ib.value())) return false;
      }
      return true;
    }
    case json::value_t::number_float: {
      // NaN cannot come from JSON text; compare the bits so -0.0 and 0.0 differ.
      const double x = a.get<double>(), y = b.get<double>();
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    default:
      return a == b;
  }
}

inline std::string describe(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

class PlainReader {
 public:
  Outcome read(std::string_view body) {
    std::string all(body);
    all += "\n\n";  // what the end of the body adds
    std::size_t start = 0;
    while (start < all.size()) {
      std::size_t end = all.find('\n', start);
      const std::size_t next = end == std::string::npos ? all.size() : end + 1;
      const std::string_view piece(all.data() + start, next - start);
      start = next;
      if (line_.size() + data_.size() + piece.size() > providers::sse::kEventLimit) {
        outcome_.end = AppError::invalid("单个流事件超过大小限制").display();
        return outcome_;
      }
      line_ += piece;
      if (!line_.ends_with('\n')) break;
      std::string line = line_.substr(0, line_.size() - 1);
      if (line.ends_with('\r')) line.pop_back();
      line_.clear();
      if (!line.empty()) {
        if (line.starts_with("data:")) {
          std::string rest = line.substr(5);
          if (rest.starts_with(' ')) rest.erase(0, 1);
          data_ += rest + "\n";
        } else if (line.starts_with("event:")) {
          std::string rest = line.substr(6);
          if (rest.starts_with(' ')) rest.erase(0, 1);
          error_event_ = rest == "error";
        }
        continue;
      }
      if (dispatch()) return outcome_;
    }
    outcome_.end = "more";
    return outcome_;
  }

 private:
  // true when the stream ended here.
  bool dispatch() {
    if (error_event_) {
      json value = json::parse(data_, nullptr, false);
      if (value.is_discarded()) value = nullptr;
      outcome_.end = providers::stream_error(value).display();
      return true;
    }
    if (data_ == "[DONE]\n") {
      outcome_.end = "finished";
      return true;
    }
    if (data_.empty()) return false;
    json value = json::parse(data_, nullptr, false);
    if (value.is_discarded()) {
      outcome_.end = AppError::invalid("SSE 事件不是有效 JSON").display();
      return true;
    }
    if (value.is_object() && value.contains("error") && !value["error"].is_null()) {
      outcome_.end = providers::stream_error(value).display();
      return true;
    }
    outcome_.events.push_back(describe(value));
    values_.push_back(value);
    auto decided = decide(value);
    if (!decided) {
      outcome_.end = decided.error().display();
      return true;
    }
    if (*decided) {
      outcome_.end = "finished";
      return true;
    }
    data_.clear();
    return false;
  }

  std::string line_;
  std::string data_;
  bool error_event_ = false;
  Outcome outcome_;

 public:
  std::vector<json> values_;
};

// The real reader over `pieces` in order, then the end of the body as `sse::read` adds it.
inline Outcome read_in_pieces(const std::vector<std::string_view>& pieces,
                              const std::vector<json>* expected_values) {
  providers::sse::Parser parser;
  Outcome outcome;
  std::size_t index = 0;
  const providers::sse::Handler handler = [&](const json& value) -> Result<bool> {
    if (expected_values != nullptr && index < expected_values->size()) {
      FUZZ_CHECK(same_value(value, (*expected_values)[index]),
                 "event %zu is %s, nlohmann's parser gives %s", index, describe(value).c_str(),
                 describe((*expected_values)[index]).c_str());
    }
    ++index;
    outcome.events.push_back(describe(value));
    return decide(value);
  };
  auto step = [&](std::string_view bytes) {
    auto pushed = parser.push(bytes, handler);
    if (!pushed) {
      outcome.end = pushed.error().display();
      return true;
    }
    if (*pushed) outcome.end = "finished";
    return *pushed;
  };
  for (auto piece : pieces) {
    if (step(piece)) return outcome;
  }
  if (!step("\n\n")) outcome.end = "more";
  return outcome;
}

inline void check_same(const Outcome& real, const Outcome& plain, const char* how) {
  FUZZ_CHECK(real.events == plain.events, "read %s: %zu events, the plain reader %zu", how,
             real.events.size(), plain.events.size());
  FUZZ_CHECK(real.end == plain.end, "read %s: ended \"%s\", the plain reader \"%s\"", how,
             real.end.c_str(), plain.end.c_str());
}

// A small generator for chunk sizes, seeded from the input.
inline std::vector<std::string_view> random_pieces(std::string_view body, std::uint32_t seed) {
  std::vector<std::string_view> pieces;
  std::uint32_t state = seed | 1;
  for (std::size_t at = 0; at < body.size();) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    const std::size_t size = 1 + state % 64;
    pieces.push_back(body.substr(at, size));
    at += size;
  }
  return pieces;
}

inline void check_reader(std::string_view body, std::uint32_t seed) {
  PlainReader plain;
  const Outcome expected = plain.read(body);
  check_same(read_in_pieces({body}, &plain.values_), expected, "whole");
  check_same(read_in_pieces(random_pieces(body, seed), nullptr), expected, "in chunks");
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < body.size(); ++i) bytes.push_back(body.substr(i, 1));
  check_same(read_in_pieces(bytes, nullptr), expected, "byte by byte");
}

}  // namespace zemta::fuzz
