/*
 * Drives the HTTP client over real loopback sockets and checks what the caller sees and what the
 * peer receives. Most tests put a handler on a local server, start it, send a request through
 * Response::start and pull the body with next_chunk; others use a peer that stays silent or one
 * written by hand on a raw socket. Handlers run on the server's side while the test thread waits,
 * so gates, latches and an atomic fix the order of events between them. Failures are judged by
 * kind (Failed, Timeout, Cancelled), and the time limits are chosen far enough apart to show which
 * one fired.
 */
#include "net/http.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>

#include "runtime/runtime.hpp"
#include "support/gate.hpp"
#include "support/loopback_server.hpp"

namespace zemta::net {
namespace {

using namespace std::chrono_literals;
using testing::Gate;
using testing::LoopbackServer;
using testing::SilentListener;

// Makes a new client at each call, so cancelling one held by a test does not touch the others. A
// test that cancels must keep its client in a variable. The second of the two timeouts is the one
// the tests shorten to force a Timeout.
Client client(Timeouts timeouts = kServiceTimeouts) {
  return *Client::create(timeouts);
}

// "/stall" sends a first piece, then holds until `never` opens or `limit` passes.
void serve_stall(LoopbackServer& loop, Gate& never, std::chrono::milliseconds limit) {
  // The handler runs after this function has returned, so the limit is copied into it; the gate is
  // held by reference and must still exist while a request is being served.
  loop.server.Post("/stall", [&never, limit](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain",
                                     [&never, limit](std::size_t, httplib::DataSink& sink) {
                                       // These five bytes give the client headers and one readable
                                       // piece, so it is the next read that blocks.
                                       sink.write("begun", 5);
                                       never.wait(limit);
                                       // Giving up without sink.done() leaves the chunked body
                                       // without its closing chunk, so the stall cannot pass for a
                                       // complete answer.
                                       return false;
                                     });
  });
}

// Reads the whole body, recording the size of the largest piece.
Outcome<std::string> drain(Response& response, std::size_t* largest = nullptr) {
  std::string body;
  while (true) {
    auto chunk = response.next_chunk();
    // An error in mid-body drops the text gathered so far; callers get the error alone.
    if (!chunk) return std::unexpected(chunk.error());
    // A successful read that holds nothing is the end of the body, as distinct from an error.
    if (!*chunk) return body;
    if (largest) *largest = std::max(*largest, (*chunk)->size());
    body.append(**chunk);
  }
}

// The gate proves the streaming: the server cannot send "second;" until the test has checked the
// status, the header and "first;". A start that waited for the whole body would get no further
// than the gate.
TEST(Http, StartReturnsAtHeadersAndTheBodyIsPulledPieceByPiece) {
  LoopbackServer loop;
  Gate gate;
  loop.server.Post("/stream", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Probe", "here");
    res.set_chunked_content_provider("text/plain", [&](std::size_t, httplib::DataSink& sink) {
      sink.write("first;", 6);
      // The rest only after the client has seen the headers and the first piece.
      if (!gate.wait()) return false;
      sink.write("second;", 7);
      sink.write("third", 5);
      sink.done();
      return true;
    });
  });
  loop.start();

  Request request("POST", loop.url("/stream"));
  request.json_body("{}");
  auto response = Response::start(client(), std::move(request));
  ASSERT_TRUE(response) << response.error().detail;
  EXPECT_EQ(response->status(), 200);
  // The server set "X-Probe"; asking in lower case shows that the lookup ignores case.
  EXPECT_EQ(response->header("x-probe"), "here");
  auto first = response->next_chunk();
  // Two conditions: the read did not fail, and it gave a piece, not the end of the body.
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "first;");
  gate.release();
  auto rest = drain(*response);
  ASSERT_TRUE(rest) << rest.error().detail;
  // Compared as one string, since the two writes may reach the client merged or split.
  EXPECT_EQ(*rest, "second;third");
}

TEST(Http, SendsBearerAndJsonWithoutUserAgentAndNeverFollowsRedirects) {
  LoopbackServer loop;
  httplib::Headers seen;
  std::string seen_body;
  loop.server.Post("/moved", [&](const httplib::Request& req, httplib::Response& res) {
    seen = req.headers;
    seen_body = req.body;
    res.set_redirect("/elsewhere", 302);
  });
  // Set from a server thread and read from the test thread, hence atomic.
  std::atomic<bool> followed = false;
  loop.server.Get("/elsewhere",
                  [&](const httplib::Request&, httplib::Response&) { followed = true; });
  loop.start();

  Request request("POST", loop.url("/moved"));
  request.bearer("sk-secret");
  request.json_body(R"({"a":1})");
  auto response = Response::start(client(), std::move(request));
  ASSERT_TRUE(response) << response.error().detail;
  // The redirect comes back as an ordinary response with its own status, not as an error.
  EXPECT_EQ(response->status(), 302);
  ASSERT_TRUE(drain(*response));
  EXPECT_FALSE(followed);
  auto header = [&](const char* name) {
    auto it = seen.find(name);
    return it == seen.end() ? std::string("<none>") : it->second;
  };
  EXPECT_EQ(header("Authorization"), "Bearer sk-secret");
  EXPECT_EQ(header("Content-Type"), "application/json");
  EXPECT_EQ(header("User-Agent"), "<none>");
  // Without an Expect header the client does not ask the server for a 100 Continue before it sends
  // the body.
  EXPECT_EQ(header("Expect"), "<none>");
  EXPECT_EQ(seen_body, R"({"a":1})");
}

// A type needs a token on both sides of the slash, and a parameter needs a value. Line breaks
// matter most: the text becomes a header line of its form part, so a CR or LF in it would begin
// another header.
TEST(Http, MediaTypesAreCheckedBeforeAFormIsAccepted) {
  struct Case {
    const char* type;
    bool valid;
  } cases[] = {
      {"audio/wav", true},
      {"audio/mpeg", true},
      {"text/plain; charset=utf-8", true},
      {"application/vnd.a+json", true},
      {"", false},
      {"audio", false},
      {"audio/", false},
      {"/wav", false},
      {"audio/wav\r\nX-Evil: 1", false},
      {"audio /wav", false},
      {"audio/wav; charset", false},
      {"音频/wav", false},
  };
  for (const Case& c : cases) EXPECT_EQ(valid_media_type(c.type), c.valid) << c.type;

  Request request("POST", "http://127.0.0.1:1/");
  // This request is never sent; the return value alone is tested. The good form that follows on
  // the same object shows that a refusal leaves it usable.
  EXPECT_FALSE(request.multipart_body({{"file", "x", "a.wav", "audio/wav\nX: y"}}));
  EXPECT_TRUE(request.multipart_body({{"file", "x", "a.wav", "audio/wav"}}));
}

TEST(Http, MultipartPartsArriveInOrderWithNameAndType) {
  LoopbackServer loop;
  std::vector<httplib::MultipartFormData> parts;
  loop.server.Post("/upload", [&](const httplib::Request&, httplib::Response& res,
                                  const httplib::ContentReader& reader) {
    // The reader announces a part through the first callback, then hands its bytes to the second,
    // possibly in several calls. Appending to the last part is valid because of that order.
    reader(
        [&](const httplib::MultipartFormData& file) {
          parts.push_back(file);
          return true;
        },
        [&](const char* data, std::size_t size) {
          parts.back().content.append(data, size);
          return true;
        });
    res.set_content("{}", "application/json");
  });
  loop.start();

  Request request("POST", loop.url("/upload"));
  // The explicit length 3 is needed: the content begins with a zero byte, and without the length
  // the string would be empty. The "model" part has neither file name nor type.
  ASSERT_TRUE(
      request.multipart_body({{"file", std::string("\0\1\2", 3), "recording.wav", "audio/wav"},
                              {"model", "m1", std::nullopt, std::nullopt}}));
  auto response = Response::start(client(), std::move(request));
  ASSERT_TRUE(response) << response.error().detail;
  ASSERT_TRUE(drain(*response));
  // Stops the test here if a part is missing, before the indexing below.
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].name, "file");
  EXPECT_EQ(parts[0].filename, "recording.wav");
  EXPECT_EQ(parts[0].content_type, "audio/wav");
  EXPECT_EQ(parts[0].content, std::string("\0\1\2", 3));
  EXPECT_EQ(parts[1].name, "model");
  EXPECT_EQ(parts[1].content, "m1");
}

TEST(Http, LargeBodiesArriveInBoundedPieces) {
  LoopbackServer loop;
  // 8 << 20 is 8388608 bytes, so with pieces of at most 65536 bytes the body takes at least 128
  // reads.
  const std::string big(8 << 20, 'z');
  loop.server.Post("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/octet-stream");
  });
  loop.start();

  auto response = Response::start(client(), Request("POST", loop.url("/big")));
  ASSERT_TRUE(response);
  std::size_t largest = 0;
  auto body = drain(*response, &largest);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->size(), big.size());
  EXPECT_LE(largest, 64u * 1024u);
}

TEST(Http, FailuresAreToldApart) {
  // A port that was just free: nothing listens.
  int refused_port = 0;
  {
    // The probe lives only in this block, so it is gone before the request is made; just its port
    // number is kept.
    LoopbackServer probe;
    probe.start();
    refused_port = probe.port();
  }
  auto refused = Response::start(
      client(), Request("POST", "http://127.0.0.1:" + std::to_string(refused_port) + "/"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, TransportError::Kind::Failed);

  SilentListener silent;
  // The peer sends no headers, so the 300 ms limit ends start itself, well before the 10 s one.
  auto timed_out = Response::start(client({10s, 300ms}), Request("POST", silent.url("/")));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, TransportError::Kind::Timeout);

  auto bad_scheme = Response::start(client(), Request("POST", "ftp://127.0.0.1/"));
  ASSERT_FALSE(bad_scheme);
  EXPECT_EQ(bad_scheme.error().kind, TransportError::Kind::Failed);
}

TEST(Http, HeadersWithoutEndAreCutOff) {
  // A raw peer: a status line, then header lines until the client hangs up.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so bind picks a free one; getsockname then writes the chosen port back into
  // this address for the URL below.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Listening before the thread starts lets a connection queue even if accept has not been reached
  // yet.
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::thread peer([listener] {
    const int fd = ::accept(listener, nullptr, nullptr);
    std::string head = "HTTP/1.1 200 OK\r\n";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    // Each line is 10 + 1000 + 2 = 1012 bytes, so 20000 of them come to about 20 MB of headers
    // with no blank line to end them.
    const std::string line = "X-Filler: " + std::string(1000, 'f') + "\r\n";
    for (int i = 0; i < 20000; ++i) {
      // MSG_NOSIGNAL turns a write to a closed connection into a plain error that ends the loop,
      // where SIGPIPE would kill the test process.
      if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) < 0) break;
    }
    ::close(fd);
  });
  auto response = Response::start(
      client(),
      Request("POST", "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/"));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, TransportError::Kind::Failed);
  peer.join();
  ::close(listener);
}

TEST(Http, TheTotalTimeOutCoversTheBody) {
  LoopbackServer loop;
  Gate never;
  // The server would stall for 5 s, so a failure at 400 ms has to come from the client's own
  // limit.
  serve_stall(loop, never, 5s);
  loop.start();

  auto response = Response::start(client({10s, 400ms}), Request("POST", loop.url("/stall")));
  ASSERT_TRUE(response) << response.error().detail;
  auto body = drain(*response);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind, TransportError::Kind::Timeout);
  // Lets the handler go now instead of sitting out the rest of its 5 s.
  never.release();
}

TEST(Http, ABrokenBodyFailsTheRead) {
  LoopbackServer loop;
  loop.server.Post("/broken", [&](const httplib::Request&, httplib::Response& res) {
    testing::answer_cut_short(res, 1000, "application/json", "{\"partial\":");
  });
  loop.start();

  auto response = Response::start(client(), Request("POST", loop.url("/broken")));
  // The head arrives intact, so start succeeds; the loss shows when the body is read, as an error
  // and not as a short body.
  ASSERT_TRUE(response);
  auto body = drain(*response);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind, TransportError::Kind::Failed);
}

TEST(Http, ATransferWaitingInATaskHoldsNoThread) {
  // One async thread: the second task's transfer can only run while the first one waits if
  // that wait gave the thread back.
  runtime::Runtime runtime(1, 1);
  SilentListener silent;
  LoopbackServer loop;
  loop.server.Post("/hello", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("hi", "text/plain");
  });
  loop.start();
  Client waiting = client({10s, 20s});
  auto held = runtime.spawn([&] {
    auto response = Response::start(waiting, Request("POST", silent.url("/")));
    // An empty result would mean that the silent peer had answered; otherwise the task hands back
    // the kind of failure.
    return response ? std::optional<TransportError::Kind>() : response.error().kind;
  });
  auto answered = runtime.spawn([&] {
    auto response = Response::start(client(), Request("POST", loop.url("/hello")));
    return response && drain(*response) == "hi";
  });
  EXPECT_EQ(answered.wait(), true);
  // Checked once the other task has finished: the silent transfer must still be pending, as its
  // limit is 20 s.
  EXPECT_FALSE(held.ready()) << "the silent transfer ended before the other could run";

  // A suspended transfer wakes at once when cancelled.
  waiting.cancel().cancel();
  const auto outcome = held.wait();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, TransportError::Kind::Cancelled);
}

TEST(Http, ACallerThatRanTheLoopAndLeftPassesItOnToThoseStillWaiting) {
  // A thread of no pool runs the loop while it waits. Once it has its headers it goes on with
  // its response in hand and runs the loop no more; a call that waits behind it, on a thread or
  // as a suspended task, must still get its answer.
  for (const bool in_task : {false, true}) {
    SCOPED_TRACE(in_task ? "waiting as a task" : "waiting on a thread");
    runtime::Runtime runtime(1, 1);
    LoopbackServer loop;
    // The latches report that a request has reached the server; the first two gates hold back the
    // answers, and first_read keeps the first caller from reading its body.
    Gate first_gate, second_gate, first_read;
    std::latch first_in(1), second_in(1);
    auto answer = [](Gate& gate, std::latch& in, std::string text) {
      return [&gate, &in, text](const httplib::Request&, httplib::Response& res) {
        in.count_down();
        gate.wait();
        res.set_content(text, "text/plain");
      };
    };
    loop.server.Post("/first", answer(first_gate, first_in, "one"));
    loop.server.Post("/second", answer(second_gate, second_in, "two"));
    loop.start();
    // Folds text and failure into one string, so a failed comparison shows the transport's own
    // message.
    auto body = [](Outcome<Response> response) -> std::string {
      auto read = response ? drain(*response) : std::unexpected(response.error());
      return read ? *read : "failed: " + read.error().detail;
    };

    std::promise<bool> first_started;
    auto first = std::async(std::launch::async, [&] {
      auto response = Response::start(client(), Request("POST", loop.url("/first")));
      first_started.set_value(response.has_value());
      first_read.wait();
      return body(std::move(response));
    });
    // The second call is made only after the first is in flight, which puts the first caller ahead
    // of it in the wait.
    first_in.wait();
    std::promise<std::string> second;
    auto second_answer = second.get_future();
    auto second_call = [&] {
      second.set_value(body(Response::start(client(), Request("POST", loop.url("/second")))));
    };
    std::thread thread;
    if (in_task)
      runtime.spawn_detached(second_call);
    else
      thread = std::thread(second_call);
    second_in.wait();

    // The order is the point: the first caller gets its headers and leaves, and only then is the
    // second answer released, when that caller no longer runs the loop.
    first_gate.release();
    EXPECT_TRUE(first_started.get_future().get());
    second_gate.release();
    // The result is kept, not asserted at once, because the first caller must be released before
    // the test can leave: the destructor of a std::async future waits for its thread.
    const bool answered = second_answer.wait_for(10s) == std::future_status::ready;
    first_read.release();
    EXPECT_EQ(first.get(), "one");
    ASSERT_TRUE(answered) << "no one ran the loop for the call still waiting";
    EXPECT_EQ(second_answer.get(), "two");
    if (thread.joinable()) thread.join();
  }
}

TEST(Http, CancelFromAnotherThreadEndsATransferAtOnce) {
  // While waiting for headers from a peer that never answers.
  SilentListener silent;
  Client waiting = client({10s, 60s});
  auto canceller = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(200ms);
    waiting.cancel().cancel();
  });
  const auto begun = std::chrono::steady_clock::now();
  auto start = Response::start(waiting, Request("POST", silent.url("/")));
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().kind, TransportError::Kind::Cancelled);
  // Between the cancel at 200 ms and the client's 60 s limit, 20 s leaves room for a slow machine
  // and still rules out a timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 20s);
  canceller.get();

  // While reading a body that stalls; later requests of that client fail at once.
  LoopbackServer loop;
  Gate never;
  serve_stall(loop, never, 30s);
  loop.start();
  Client reading = client({10s, 60s});
  auto response = Response::start(reading, Request("POST", loop.url("/stall")));
  ASSERT_TRUE(response);
  // Takes the "begun" piece, so that the read below is the one that blocks.
  ASSERT_TRUE(response->next_chunk());
  auto later = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(200ms);
    reading.cancel().cancel();
  });
  const auto read_begun = std::chrono::steady_clock::now();
  auto chunk = response->next_chunk();
  ASSERT_FALSE(chunk);
  EXPECT_EQ(chunk.error().kind, TransportError::Kind::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - read_begun, 20s);
  later.get();
  // Cancelling is lasting: the same client refuses a new request, here without any second call to
  // cancel.
  auto again = Response::start(reading, Request("POST", loop.url("/stall")));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, TransportError::Kind::Cancelled);
  never.release();
}

}  // namespace
}  // namespace zemta::net
