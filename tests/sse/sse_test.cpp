/*
 * Feeds server-sent event streams to a Parser and checks which JSON values reach the handler and
 * how the stream ends. Most tests go through run, which pushes chunks, records each event and sums
 * the stream up as an Outcome. Expected results come from hand-written tables, from nlohmann's
 * parser through expected_for, or from a separate parser run under node. Outcomes are compared
 * through typed, because plain JSON equality would hide a change in the kind of a number. Two
 * tests leave run aside for the surroundings: one parses very deep events on a task's stack, the
 * other calls read against a loopback server.
 */
#include "providers/sse.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "runtime/runtime.hpp"
#include "support/gate.hpp"
#include "support/loopback_server.hpp"
#include "text/base64.hpp"
#include "text/json_depth.hpp"

namespace zemta::providers::sse {
namespace {

using nlohmann::json;

// nlohmann's == calls 5u and 5 equal, and also -3 and the unsigned number with the same bits,
// so events are compared by their text with the kind of every number marked.
std::string typed(const json& value) {
  // Gives {"n":5} as {"n":u5,} and tells -0, which nlohmann reads as the signed integer i0, from
  // 0, which is u0. The text is only for comparing and is not JSON.
  std::string out;
  switch (value.type()) {
    case json::value_t::object:
      out = "{";
      // Keys are written as escaped JSON strings, so a key holding quotes or colons cannot be
      // mistaken for structure. nlohmann's default object is sorted by key, so the order of
      // members in the stream does not matter.
      for (const auto& [key, member] : value.items())
        out += json(key).dump() + ":" + typed(member) + ",";
      return out + "}";
    case json::value_t::array:
      out = "[";
      for (const json& element : value) out += typed(element) + ",";
      return out + "]";
    case json::value_t::number_integer:
      return "i" + value.dump();
    case json::value_t::number_unsigned:
      return "u" + value.dump();
    case json::value_t::number_float:
      return "f" + value.dump();
    default:
      return value.dump();
  }
}

std::vector<std::string> typed(const std::vector<json>& values) {
  std::vector<std::string> out;
  for (const json& value : values) out.push_back(typed(value));
  return out;
}

// What a stream gave: the events the handler saw and how it ended ("" for success).
struct Outcome {
  // Holds copies in order of arrival, including the event on which the handler stopped or failed.
  std::vector<json> events;
  std::string error;
  // True only if a push reported the end, by the marker or by the handler. It stays false after an
  // error and when the input merely runs out.
  bool finished = false;
  // Goes through typed, so EXPECT_EQ on two Outcomes also checks the kinds of numbers. EXPECT_EQ
  // on their events alone uses nlohmann's looser equality.
  friend bool operator==(const Outcome& a, const Outcome& b) {
    return typed(a.events) == typed(b.events) && a.error == b.error && a.finished == b.finished;
  }
  // GoogleTest finds this by argument-dependent lookup and uses it for failure messages.
  friend void PrintTo(const Outcome& o, std::ostream* os) {
    for (const json& event : o.events) *os << typed(event) << " ";
    *os << "error \"" << o.error << "\"" << (o.finished ? " finished" : "");
  }
};

// Drives a Parser the way sse::read does: each chunk, then the closing pair of line feeds.
Outcome run(const std::vector<std::string_view>& chunks, Handler handler = nullptr) {
  Outcome out;
  Parser parser;
  // The value is copied before the caller's handler decides, so an event that ends the stream is
  // recorded too. Without a handler the answer is always "go on", and then only the end marker can
  // set finished.
  Handler record = [&](const json& value) -> Result<bool> {
    out.events.push_back(value);
    return handler ? handler(value) : Result<bool>(false);
  };
  for (std::string_view chunk : chunks) {
    // Chunks after an error or an end are not pushed, and neither is the closing pair.
    auto pushed = parser.push(chunk, record);
    if (!pushed) {
      out.error = pushed.error().display();
      return out;
    }
    if (*pushed) {
      out.finished = true;
      return out;
    }
  }
  // The first line feed completes an unfinished line, the second is the blank line that closes its
  // event. So "data: 1" with no line end still gives 1. If this push itself reports an end,
  // finished stays false.
  auto last = parser.push("\n\n", record);
  if (!last) out.error = last.error().display();
  return out;
}

Outcome run(std::string_view stream) {
  return run(std::vector<std::string_view>{stream});
}

// Parses each text with nlohmann, so expected numbers get the kind a parser gives them: "3" is
// unsigned and "-3" is signed.
std::vector<json> events(std::initializer_list<const char*> texts) {
  std::vector<json> out;
  for (const char* text : texts) out.push_back(json::parse(text));
  return out;
}

TEST(Sse, EventsAndEndings) {
  // In the case names a "blank" is the space after the colon, not an empty line. One such space is
  // dropped, so "data:  [DONE]" leaves " [DONE]", which is neither the marker nor JSON. Data lines
  // are joined by a line feed, and a later event field replaces an earlier one, which is why
  // "error" followed by "message" passes.
  struct Case {
    const char* name;
    std::string stream;
    // What the handler must have seen before the ending. The end marker and error events never
    // reach it.
    std::vector<json> events;
    std::string error;
    bool finished;
  } cases[] = {
      {"crlf, comments, keep-alives, id and retry",
       ": keep-alive\r\nid: 7\r\nretry: 100\r\ndata: {\"a\":1}\r\n\r\n:ping\r\n\r\n"
       "data:{\"b\":2}\r\n\r\n",
       events({R"({"a":1})", R"({"b":2})"}), "", false},
      {"done with one blank", "data: [DONE]\n\ndata: {}\n\n", {}, "", true},
      {"done without blank", "data:[DONE]\n\n", {}, "", true},
      {"done with two blanks", "data:  [DONE]\n\n", {}, "SSE 事件不是有效 JSON", false},
      {"json over two data lines", "data: {\ndata: }\n\n", events({"{}"}), "", false},
      {"empty data line", "data:\n\n", {}, "SSE 事件不是有效 JSON", false},
      {"other event types change nothing", "event: delta\ndata: 3\n\n", events({"3"}), "", false},
      {"error event",
       "event: error\ndata: {\"error\":{\"code\":\"rate_limit_exceeded\"}}\n\n",
       {},
       "流中错误 · rate_limited",
       false},
      {"error event without data",
       "event: error\n\n",
       {},
       "流中错误 · unclassified_error_body",
       false},
      {"error event overridden", "event: error\nevent: message\ndata: 5\n\n", events({"5"}), "",
       false},
      {"null error member passes", "data: {\"error\":null,\"x\":1}\n\n",
       events({R"({"error":null,"x":1})"}), "", false},
      {"error member fails",
       "data: {\"error\":{}}\n\n",
       {},
       "流中错误 · unclassified_error_body",
       false},
      {"last event without line end", "data: {\"last\":true}", events({R"({"last":true})"}), "",
       false},
      {"nothing at all", ": only a comment\n", {}, "", false},
      {"bytes after done are not examined", "data: [DONE]\n\ndata: {bad\n\n", {}, "", true},
      {"a field without colon is ignored", "data\ndata: 1\n\n", events({"1"}), "", false},
      {"numbers keep their kind when read over an earlier event",
       "data: {\"n\":5}\n\ndata: {\"n\":-3}\n\ndata: 7\n\ndata: -0\n\ndata: 2.5\n\ndata: 2\n\n"
       "data: -4\n\ndata: 18446744073709551615\n\n",
       events({R"({"n":5})", R"({"n":-3})", "7", "-0", "2.5", "2", "-4", "18446744073709551615"}),
       "", false},
  };
  for (const Case& c : cases) {
    const Outcome got = run(c.stream);
    EXPECT_EQ(typed(got.events), typed(c.events)) << c.name;
    EXPECT_EQ(got.error, c.error) << c.name;
    EXPECT_EQ(got.finished, c.finished) << c.name;
  }
}

// The three events arrive in one chunk, so stopping at 2 must also drop the 3 that the parser
// already holds.
TEST(Sse, HandlerDecidesAndItsErrorPassesUnchanged) {
  const std::string stream = "data: 1\n\ndata: 2\n\ndata: 3\n\n";
  const Outcome stopped = run({stream}, [](const json& v) -> Result<bool> { return v == 2; });
  EXPECT_EQ(stopped.events, events({"1", "2"}));
  EXPECT_TRUE(stopped.finished);

  const Outcome failed = run({stream}, [](const json& v) -> Result<bool> {
    if (v == 2) return fail(AppError::io("sink gone"));
    return false;
  });
  EXPECT_EQ(failed.events, events({"1", "2"}));
  // The text must equal the handler's own error exactly: the parser may not wrap it or put its own
  // message in its place.
  EXPECT_EQ(failed.error, AppError::io("sink gone").display());
}

// The stream mixes both line endings, a comment, an event over two data lines, multi-byte
// characters and a last event with no blank line after it. The cuts therefore fall inside field
// names, between CR and LF, and within a character.
TEST(Sse, EveryCutGivesTheSameEvents) {
  const std::string stream =
      ": hello\r\n"
      "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\r\n\r\n"
      "event: delta\r\n"
      "data: {\"choices\":\r\n"
      "data: [{\"delta\":{\"content\":\"你好\"}}]}\r\n"
      "\r\n"
      "id: 3\n"
      "data:{\"usage\":{\"total_tokens\":9}}\n\n"
      "data: {\"choices\":[{\"delta\":{}}]}\n";
  const Outcome whole = run(stream);
  // Checked first, since a stream that failed the same way at each cut would otherwise pass the
  // comparisons below.
  ASSERT_EQ(whole.events.size(), 4u);
  ASSERT_EQ(whole.error, "");
  // Both ends are included, so the first or the second chunk is empty once.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    // Substrings of a view point into stream, which outlives the run. Substrings of the
    // std::string would be temporaries.
    const std::string_view s = stream;
    EXPECT_EQ(run({s.substr(0, cut), s.substr(cut)}), whole) << "cut at " << cut;
  }
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < stream.size(); ++i)
    bytes.push_back(std::string_view(stream).substr(i, 1));
  EXPECT_EQ(run(bytes), whole);
}

// Events long enough for the block scans, read whole from one chunk or put together from
// several: every cut gives the same events, also where one event's value is read over the
// previous one's of another shape.
TEST(Sse, LongEventsGiveTheSameEventsAtEveryCut) {
  std::string audio;
  for (int i = 0; i < 300; ++i) audio += "AZaz09+/"[i % 8];
  const std::string delta = "{\"choices\":[{\"delta\":{\"audio\":{\"data\":\"" + audio +
                            "\",\"id\":\"a1\"}},\"index\":0}],\"id\":\"c1\"}";
  const std::string role = R"({"choices":[{"delta":{"role":"assistant"},"index":0}],"id":"c1"})";
  const std::string stream = "data: " + role + "\n\n" +                               //
                             "data: " + delta + "\n\n" +                              //
                             "data:" + delta + "\r\n\r\n" +                           //
                             "data: " + delta + "\n: comment before the end\n\n" +    //
                             "data: " + role + "\n\n" +                               //
                             "data: {\"choices\":\ndata: [\"" + audio + "\"]}\n\n" +  //
                             "data: " + delta + "\n\n" +                              //
                             "data: [DONE]\n\n" +                                     //
                             "data: " + delta + "\n\n";
  const json d = json::parse(delta);
  const json r = json::parse(role);
  const Outcome whole = run(stream);
  // Seven events are expected. The delta after the end marker must not show up, and the audio
  // string split from its key by a data line must come out as one object.
  EXPECT_EQ(typed(whole.events),
            typed(std::vector<json>{r, d, d, d, r, json{{"choices", json::array({audio})}}, d}));
  EXPECT_TRUE(whole.finished);
  const std::string_view s = stream;
  for (std::size_t cut = 0; cut <= s.size(); ++cut) {
    ASSERT_EQ(run({s.substr(0, cut), s.substr(cut)}), whole) << "cut at " << cut;
    // The middle chunk is 97 bytes, shorter than one delta event, so one event's line can be
    // spread over three chunks. Near the end the bound leaves the third chunk empty.
    const std::size_t second = std::min(s.size(), cut + 97);
    ASSERT_EQ(run({s.substr(0, cut), s.substr(cut, second - cut), s.substr(second)}), whole)
        << "cuts at " << cut << " and " << second;
  }
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < s.size(); ++i) bytes.push_back(s.substr(i, 1));
  EXPECT_EQ(run(bytes), whole);
}

// ---- event values against nlohmann's parser ----

// One event holding `text`, a data line per line of it.
std::string event_of(std::string_view text) {
  // The parser joins data lines with a line feed, so it gets back exactly this text: "{\n}"
  // becomes "data: {", "data: }" and an empty line. An empty text still gives one empty data line.
  std::string out;
  std::size_t from = 0;
  while (true) {
    const std::size_t lf = text.find('\n', from);
    out += "data: ";
    // On the last line lf is npos, which substr takes as "to the end". Subtracting from it would
    // only work by accident of the bounds.
    out += text.substr(from, lf == std::string_view::npos ? lf : lf - from);
    out += '\n';
    if (lf == std::string_view::npos) break;
    from = lf + 1;
  }
  return out + "\n";
}

// What the reader must make of one event's text: nlohmann's value, or the refusal.
Outcome expected_for(std::string_view text) {
  // Knows JSON only, not the rules for error members or the end marker. Texts compared against it
  // must contain neither, or the parser will rightly differ.
  Outcome out;
  // The arguments turn exceptions off, so a refused text comes back as a discarded value. The
  // added line feed is white space to JSON and changes no verdict.
  const json value = json::parse(std::string(text) + "\n", nullptr, false);
  if (value.is_discarded()) {
    out.error = "SSE 事件不是有效 JSON";
  } else {
    out.events.push_back(value);
  }
  return out;
}

json random_value(std::mt19937& rng, int depth = 0) {
  using namespace std::string_literals;
  // Used both as values and as keys. Each must be valid UTF-8, because dump throws otherwise, and
  // none may be "error", which would make the stream fail. The s suffix keeps the bytes after the
  // NUL.
  static const std::string strings[] = {"",
                                        "abc",
                                        "你好，世界",
                                        "😀",
                                        "quote \" and \\ slash /",
                                        "tab\tnew\nline",
                                        "\x7f",
                                        "nul\0byte"s,
                                        "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA+/=="};
  // Below depth 4 arrays and objects are possible; from there on only cases 0 to 4 remain, so
  // containers nest at most four deep.
  switch (rng() % (depth > 3 ? 5 : 7)) {
    case 0:
      // The generator gives 0 to 4294967295, so the result runs from -2147483648 to 2147483647.
      return static_cast<std::int64_t>(rng()) - (1LL << 31);
    case 1:
      return std::uniform_real_distribution<double>(-1e6, 1e6)(rng);
    case 2:
      return strings[rng() % std::size(strings)];
    case 3:
      return rng() % 2 == 0;
    case 4:
      return nullptr;
    case 5: {
      json a = json::array();
      for (int i = 0, n = static_cast<int>(rng() % 4); i < n; ++i)
        a.push_back(random_value(rng, depth + 1));
      return a;
    }
    default: {
      json o = json::object();
      for (int i = 0, n = static_cast<int>(rng() % 4); i < n; ++i) {
        // A key drawn twice overwrites the first, so the object may have fewer than n members and
        // its text never repeats a key. Repeated keys are covered by the fixed texts in the tests.
        o[strings[rng() % std::size(strings)]] = random_value(rng, depth + 1);
      }
      return o;
    }
  }
}

// Whatever the event's text, the handler sees nlohmann's value of it, kinds of numbers
// included, or the stream fails where nlohmann refuses the text. The valid events go through one
// parser, each read over the value of the one before.
TEST(Sse, EventValuesAgreeWithNlohmann) {
  // A fixed seed makes a failure repeat on the next run.
  std::mt19937 rng(42);
  Parser stream;
  std::vector<json> seen;
  const Handler record = [&](const json& value) -> Result<bool> {
    seen.push_back(value);
    return false;
  };
  // A refused text goes to a fresh parser through run, so the shared one never sees a failure and
  // stays usable for the valid texts that follow.
  auto check = [&](const std::string& text) {
    const Outcome expected = expected_for(text);
    if (!expected.error.empty()) {
      EXPECT_EQ(run(event_of(text)), expected) << text;
      return;
    }
    seen.clear();
    // False means the event was taken and the stream goes on. The ASSERT leaves only this lambda,
    // so the loop continues with the next text.
    ASSERT_EQ(stream.push(event_of(text), record), Result<bool>(false)) << text;
    EXPECT_EQ(typed(seen), typed(expected.events)) << text;
  };

  int refused = 0;
  for (int i = 0; i < 4000; ++i) {
    const std::string text = random_value(rng).dump(i % 3 == 0 ? 2 : -1, ' ', i % 5 == 0);
    ASSERT_TRUE(expected_for(text).error.empty()) << text;
    check(text);
    // Mutants: one byte changed, inserted or cut off.
    std::string mutant = text;
    // The position may be one past the end, which suits an insertion. A replacement there is
    // skipped and a cut there removes nothing, so some mutants equal the original.
    const std::size_t at = rng() % (mutant.size() + 1);
    static const char bytes[] = "\"\\{}[],:0-.eE+tfnu \x01\x80\xc3\xa9\xed\xa0\xef\xbb\xbf";
    // Subtracting 1 leaves out the literal's terminating NUL.
    const char b = bytes[rng() % (sizeof bytes - 1)];
    switch (rng() % 3) {
      case 0:
        if (at < mutant.size()) mutant[at] = b;
        break;
      case 1:
        mutant.insert(mutant.begin() + static_cast<std::ptrdiff_t>(at), b);
        break;
      default:
        mutant.resize(at);
    }
    refused += !expected_for(mutant).error.empty();
    check(mutant);
  }
  // Shows that the mutants reached the refusing branch at all.
  EXPECT_GT(refused, 0);

  using namespace std::string_literals;
  // Edges that random texts hardly hit. 18446744073709551615 is the largest unsigned value and one
  // more becomes a float, as does one below -9223372036854775808. 1e400 overflows and is refused,
  // while 1e-400 shrinks to zero and is accepted. The 2000 brackets go past simdjson's default
  // depth of 1024.
  for (const std::string& text : {R"("\ud83d\ude00")"s,
                                  R"("\ud83d")"s,
                                  R"("\ude00")"s,
                                  R"("\u00e9\/\u0000")"s,
                                  "01"s,
                                  "-"s,
                                  "1."s,
                                  ".5"s,
                                  "1e"s,
                                  "-0"s,
                                  "[0,-0,-0.0,0]"s,
                                  R"({"a":-0,"b":"x-0"})"s,
                                  "18446744073709551615"s,
                                  "18446744073709551616"s,
                                  "-9223372036854775808"s,
                                  "-9223372036854775809"s,
                                  "1e400"s,
                                  "1e-400"s,
                                  "[1,]"s,
                                  R"({"a":1,})"s,
                                  R"({"a" 1})"s,
                                  "\"\xed\xa0\x80\""s,
                                  "\"\xc3\""s,
                                  "\"a\tb\""s,
                                  "tru"s,
                                  "nulls"s,
                                  ""s,
                                  " \r\t{} "s,
                                  R"({"k":1,"k":2})"s,
                                  R"({"k":{"a":1},"k":{"b":2}})"s,
                                  "\xEF\xBB\xBF{}"s,
                                  std::string(2000, '[') + std::string(2000, ']')}) {
    check(text);
  }
}

// Events of one shape after another, as a stream's come: members and elements that go away,
// change kind or repeat.
TEST(Sse, AnEventReadOverTheOneBeforeGivesItsOwnValue) {
  // With a repeated key the last value replaces the first whole: {"a":{"b":{"c":1}},"a":{"d":2}}
  // must give only d, not a merge of both objects.
  const char* texts[] = {
      R"({"choices":[{"delta":{"role":"assistant"},"index":0}],"id":"c1"})",
      R"({"choices":[{"delta":{"audio":{"data":"AAAA","id":"a"}},"index":0}],"id":"c1"})",
      R"({"choices":[{"delta":{"audio":{"data":"BBBBBBBB"}},"index":1}]})",
      R"({"choices":[],"id":null,"usage":{"total_tokens":9}})",
      R"({"choices":[1,"two",[3],{"four":4},null,true,-6,7.5]})",
      R"({"choices":[{"x":1}],"choices":{"y":2},"id":"c2"})",
      R"({"a":{"b":{"c":1}},"a":{"d":2}})",
      R"({"a":1,"a":1,"b":2})",
      R"([{"k":1},{"k":2},{"k":3}])",
      R"("now only a string")",
      R"({"choices":[{"delta":{"role":"assistant"},"index":0}],"id":"c1"})",
  };
  for (const char* a : texts) {
    for (const char* b : texts) {
      // Every ordered pair is run, a text after itself included, each with a fresh parser so that
      // only the first event can leave something behind.
      EXPECT_EQ(run(event_of(a) + event_of(b)), (Outcome{events({a, b}), "", false}))
          << a << " then " << b;
    }
  }
  // An object with more members than are looked through is read afresh, and still right.
  json big = json::object();
  // Appended rather than `"k" + std::string`: GCC 12 at -O3 reports a false -Wrestrict there.
  for (int i = 0; i < 100; ++i) big[std::string("k").append(std::to_string(i))] = i;
  // The second object lacks one of the first's hundred members, so a k7 left over from the earlier
  // event would show.
  json fewer = big;
  fewer.erase("k7");
  EXPECT_EQ(run(event_of(big.dump()) + event_of(fewer.dump())),
            (Outcome{events({big.dump().c_str(), fewer.dump().c_str()}), "", false}));
}

// Strings with a byte that needs a closer look at every offset around the blocks a vector
// parser reads, so that the event's text also ends at every offset of its last block.
TEST(Sse, StringsWithSpecialBytesAtEveryOffset) {
  using namespace std::string_literals;
  // Some of these are legal in a string and some are not; expected_for decides. The raw line feed
  // also splits the event into two data lines, and the parser must still refuse it after joining
  // them.
  const std::string specials[] = {
      "\\\"",  "\\\\", "\\n", "\\u00e9", "\xc3\xa9",    "\xf0\x9f\x98\x80",
      "\x01"s, "\x1f", "\n",  "\xc3",    "\xed\xa0\x80"};
  for (const std::string& special : specials) {
    // Lengths on and next to 16, 32, 64 and 128, where a block scan passes from one block to the
    // next.
    for (std::size_t length : {15u, 16u, 31u, 32u, 33u, 63u, 64u, 65u, 127u, 128u, 129u}) {
      for (std::size_t at = 0; at <= length; ++at) {
        std::string body(length, 'A');
        // The pattern repeats every nine bytes, out of step with those block sizes, so a block
        // copied to the wrong place tends to change the value.
        for (std::size_t i = 0; i < length; ++i) body[i] = "AZaz09+/="[i % 9];
        // Inserting rather than replacing lets the last position put the special right before the
        // closing quote.
        body.insert(at, special);
        const std::string text = "{\"data\":\"" + body + "\",\"id\":\"x\"}";
        EXPECT_EQ(run(event_of(text)), expected_for(text)) << text;
      }
    }
  }
}

TEST(Sse, OneEventMayHoldFourMebibytes) {
  // A line that is not yet complete is refused as soon as it passes the limit.
  const std::string line = "data: \"" + std::string(kEventLimit - 7, 'a');
  const Handler ignore = [](const json&) -> Result<bool> { return false; };
  Parser at_limit;
  // The opening 'data: "' is 7 bytes, so the line is exactly kEventLimit long. It is accepted but
  // gives no event yet; one more byte is refused below without waiting for a line end.
  EXPECT_EQ(at_limit.push(line, ignore), Result<bool>(false));
  Parser over;
  auto refused = over.push(line + "a", ignore);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "单个流事件超过大小限制");

  // The limit is on the current line plus the event's data so far.
  const std::string half(kEventLimit / 2 - 16, 'b');
  // Both lines together, without line feeds, come to the limit less 13 bytes: twice half, plus 19
  // bytes of field names and punctuation.
  const Outcome fits = run("data: [\"" + half + "\",\ndata: \"" + half + "\"]\n\n");
  EXPECT_EQ(fits.error, "");
  ASSERT_EQ(fits.events.size(), 1u);
  EXPECT_EQ(fits.events[0][1].get<std::string>().size(), half.size());

  // A whole line of exactly the limit, and its event, arriving in one chunk.
  const std::string full = "data: \"" + std::string(kEventLimit - 9, 'd') + "\"\n";
  // The line feed counts here: 7 + (kEventLimit - 9) + 1 for the quote + 1 for the line feed is
  // the limit.
  const Outcome at_line_limit = run(full + "\n");
  EXPECT_EQ(at_line_limit.error, "");
  ASSERT_EQ(at_line_limit.events.size(), 1u);
  EXPECT_EQ(at_line_limit.events[0].get<std::string>().size(), kEventLimit - 9);
  // Dropping the first 7 bytes and putting them back with one more d makes the line a single byte
  // too long.
  EXPECT_EQ(run("data: \"d" + full.substr(7) + "\n").error, "单个流事件超过大小限制");

  const std::string big(kEventLimit / 2, 'c');
  // Each line alone is far below the limit. The two strings by themselves already add up to it, so
  // the punctuation pushes the sum over.
  EXPECT_EQ(run("data: [\"" + big + "\",\ndata: \"" + big + "\"]\n\n").error,
            "单个流事件超过大小限制");
}

TEST(Sse, EventsNestedAsDeepAsTheLimitAllowsAreReadOnATaskStack) {
  // Streams are read in tasks, on stacks of their own. An event of nothing but brackets nests
  // half its limit deep; simdjson reads up to its own depth limit, nlohmann anything deeper.
  const std::size_t deepest = (kEventLimit - std::string_view("data: \n").size()) / 2;
  runtime::Runtime runtime(1, 1);
  for (const std::size_t depth : {std::size_t{1024}, deepest}) {
    const std::string data = "data: " + std::string(depth, '[') + std::string(depth, ']') + "\n";
    for (const bool error_event : {false, true}) {
      SCOPED_TRACE(std::to_string(depth) + (error_event ? " levels, error event" : " levels"));
      // The task borrows data, depth and error_event by reference, so it must be waited for within
      // the same turn of the loop.
      auto outcome = runtime.spawn([&] {
        Parser parser;
        bool whole = false;
        const Handler measure = [&](const json& value) -> Result<bool> {
          // Both halves are needed to pin the depth exactly: for 1024 the value is nested deeper
          // than 1023 but not deeper than 1024.
          whole =
              text::nested_deeper_than(value, depth - 1) && !text::nested_deeper_than(value, depth);
          return true;
        };
        auto pushed = parser.push((error_event ? "event: error\n" : "") + data + "\n", measure);
        // "read otherwise" covers a wrong depth and also a handler that was never called, since
        // whole starts out false.
        return pushed ? std::string(whole ? "read whole" : "read otherwise")
                      : pushed.error().display();
      });
      // An error event must fail with its own message instead of reaching the handler, even when
      // its data is this deep.
      EXPECT_EQ(outcome.wait(), error_event ? "流中错误 · unclassified_error_body" : "read whole");
    }
  }
}

// ---- sse::read over loopback ----

TEST(Sse, ReadStopsAtDoneAndReportsABrokenStream) {
  testing::LoopbackServer loop;
  testing::Gate gate;
  loop.server.Post("/done", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider(
        "text/event-stream", [&](std::size_t, httplib::DataSink& sink) {
          const std::string head = "data: 1\n\ndata: [DONE]\n\n";
          sink.write(head.data(), head.size());
          gate.wait();  // nothing more: the reader must not wait for it
          sink.done();
          return true;
        });
  });
  loop.server.Post("/broken", [&](const httplib::Request&, httplib::Response& res) {
    testing::answer_cut_short(res, 4096, "text/event-stream", "data: 1\n\n");
  });
  loop.start();
  auto client = *net::Client::create();

  std::vector<json> seen;
  Handler handler = [&](const json& value) -> Result<bool> {
    seen.push_back(value);
    return false;
  };
  auto done = net::Response::start(client, net::Request("POST", loop.url("/done")));
  ASSERT_TRUE(done);
  // The server still holds the response open here and is released only after read returns. A
  // reader that waited for the end of the body would hang.
  EXPECT_TRUE(read(*done, handler));
  EXPECT_EQ(seen, events({"1"}));
  gate.release();

  // Both reads share the handler and its list, so the first one's event has to go.
  seen.clear();
  auto broken = net::Response::start(client, net::Request("POST", loop.url("/broken")));
  ASSERT_TRUE(broken);
  auto result = read(*broken, handler);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "流式响应中断");
  // The event completed before the break was delivered; only afterwards did the read fail.
  EXPECT_EQ(seen, events({"1"}));
}

// ---- differential test against an independent parser ----

std::string random_json(std::mt19937& rng, int depth = 0) {
  // These are pieces of JSON text with their escapes already in place, unlike the plain strings
  // random_value uses.
  static const char* words[] = {"a", "delta", "你好", "with \\\"quote\\\"", "tab\\t", "é", "0"};
  // Past depth 2 only the four scalars can be picked, so containers nest at most three deep.
  std::uniform_int_distribution<int> pick(0, depth > 2 ? 3 : 5);
  switch (pick(rng)) {
    case 0:
      return std::to_string(std::uniform_int_distribution<int>(-1000, 1000)(rng));
    case 1:
      return std::string("\"") + words[rng() % std::size(words)] + "\"";
    case 2:
      return rng() % 2 ? "true" : "null";
    case 3:
      return "1.5e3";
    case 4: {
      std::string out = "[";
      for (int i = 0, n = static_cast<int>(rng() % 4); i < n; ++i) {
        if (i) out += ',';
        out += random_json(rng, depth + 1);
      }
      return out + "]";
    }
    default: {
      std::string out = "{";
      for (int i = 0, n = static_cast<int>(rng() % 4); i < n; ++i) {
        // Keys are k0, k1 and k2 by position, so none repeats and none is "error", as
        // random_stream needs.
        out += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + random_json(rng, depth + 1);
      }
      return out + "}";
    }
  }
}

// Streams in the subset both parsers read alike: every event's data is JSON without an error
// member, no error events, no end marker, no lone carriage returns, every event closed.
std::string random_stream(std::mt19937& rng) {
  std::string out;
  // Draws an ending for each line separately, so one event may mix CRLF and LF.
  auto end = [&] { out += rng() % 2 ? "\r\n" : "\n"; };
  for (int e = 0, n = static_cast<int>(rng() % 6); e < n; ++e) {
    for (int extra = static_cast<int>(rng() % 3); extra > 0; --extra) {
      // Lines that must not affect the data. "data : ignored" has a space before the colon, so its
      // field name is not "data".
      static const char* noise[] = {
          ": keep-alive",   ":",        "id: 12",        "retry: 3000", "event: delta",
          "event: message", "foo: bar", "data : ignored"};
      out += noise[rng() % std::size(noise)];
      end();
    }
    const json value = json::parse(random_json(rng));
    const std::string text = value.dump(rng() % 2 ? -1 : 1);  // compact, or one value per line
    std::size_t from = 0;
    while (from <= text.size()) {
      // Without a further line feed the end of the text is used, and from then passes the size and
      // ends the loop. "[\n 1\n]" gives three data lines.
      const std::size_t lf = std::min(text.find('\n', from), text.size());
      out += rng() % 2 ? "data: " : "data:";
      out += text.substr(from, lf - from);
      end();
      from = lf + 1;
    }
    // The blank line that closes the event, so neither parser has to decide about an unfinished
    // one.
    end();
  }
  return out;
}

TEST(Sse, AgreesWithAnIndependentParser) {
  const std::filesystem::path oracle = std::filesystem::path(ZEMTA_SOURCE_DIR) / "tests/sse/oracle";
  // Without the installed oracle the test fails; it is not skipped.
  ASSERT_TRUE(std::filesystem::exists(oracle / "node_modules/eventsource-parser"))
      << "run scripts/setup.sh to install the oracle under " << oracle;

  std::mt19937 rng(20261216);
  std::vector<std::vector<std::string>> streams;
  json input{{"streams", json::array()}};
  for (int i = 0; i < 300; ++i) {
    const std::string stream = random_stream(rng);
    std::vector<std::string> chunks;
    for (std::size_t at = 0; at < stream.size();) {
      // Chunks are 1 to 40 bytes, the last one cut to what is left, and may end inside a character
      // or between CR and LF. An empty stream gives no chunks.
      const std::size_t n = std::min<std::size_t>(1 + rng() % 40, stream.size() - at);
      chunks.push_back(stream.substr(at, n));
      at += n;
    }
    json encoded = json::array();
    // A chunk that ends inside a character is not valid UTF-8 and dump would throw on it, so the
    // bytes travel as base64.
    for (const std::string& chunk : chunks) encoded.push_back(text::base64_encode(chunk));
    input["streams"].push_back(std::move(encoded));
    streams.push_back(std::move(chunks));
  }
  // The process id keeps test processes running side by side from overwriting each other's input.
  const auto file = std::filesystem::temp_directory_path() /
                    ("sse-oracle-" + std::to_string(::getpid()) + ".json");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // node opens it.
  std::ofstream(file) << input.dump();
  const std::string command = "node " + (oracle / "oracle.mjs").string() + " " + file.string();
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[65536];
    // Reads until the pipe is empty before pclose waits for the process, which could otherwise
    // block on a full pipe.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
      output.append(buffer, n);
    EXPECT_EQ(::pclose(pipe), 0);
  }
  std::filesystem::remove(file);
  const json theirs = json::parse(output);
  ASSERT_EQ(theirs.size(), streams.size());

  std::size_t compared = 0;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    // Views into the strings kept in streams, cut exactly as the oracle received them.
    const std::vector<std::string_view> chunks(streams[i].begin(), streams[i].end());
    const Outcome ours = run(chunks);
    ASSERT_EQ(ours.error, "") << "stream " << i;
    std::vector<json> expected;
    // The oracle gives each event's data as text, so nlohmann parses it here and both sides are
    // compared as values with the kinds of their numbers.
    for (const json& event : theirs[i])
      expected.push_back(json::parse(event["data"].get<std::string>()));
    EXPECT_EQ(typed(ours.events), typed(expected)) << "stream " << i;
    compared += expected.size();
  }
  // Guards against a comparison of almost nothing. With 0 to 5 events in each of 300 streams,
  // about 750 are expected.
  EXPECT_GT(compared, 300u);
}

}  // namespace
}  // namespace zemta::providers::sse
