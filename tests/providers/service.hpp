/*
 * Builds a ready Provider from a URL and observes what a call sends and prints. Defaults from
 * connection_json go through read_connection_config and Provider::create, so tests also exercise
 * config parsing. Seen is filled from a server handler, and a StderrCapture must be constructed
 * before the call and taken after it.
 */
#pragma once

// A loopback model service for the provider tests and the connection that points at it.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "providers/provider.hpp"
#include "support/loopback_server.hpp"

namespace zemta::providers::testing {

using nlohmann::json;

inline json connection_json(const std::string& url, json extra = json::object()) {
  json value{{"id", "c1"}, {"url", url}, {"model", " gpt-test "}, {"type", "LLM"}};
  // Fields in extra replace defaults of the same name, so {"model", "m"} overrides " gpt-test ".
  value.update(extra);
  return value;
}

inline Provider provider_for(const std::string& url, json extra = json::object(),
                             std::string key = "sk-test-key",
                             net::Timeouts timeouts = net::kServiceTimeouts) {
  auto config = read_connection_config(connection_json(url, std::move(extra)));
  // ASSERT_TRUE can't be used here: its bare return doesn't compile in a function that returns a
  // value.
  EXPECT_TRUE(config) << config.error().display();
  auto provider = Provider::create(std::move(*config), std::move(key), timeouts);
  EXPECT_TRUE(provider) << provider.error().display();
  return std::move(*provider);
}

// Records what reached the service.
struct Seen {
  // Readers on the test thread need this lock too. Only requests accumulates; the other fields
  // keep the latest request.
  std::mutex mutex;
  int requests = 0;
  std::string path;
  std::string body;
  std::string authorization;
  std::string content_type;

  void record(const httplib::Request& req) {
    std::lock_guard lock(mutex);
    ++requests;
    path = req.path;
    body = req.body;
    authorization = req.get_header_value("Authorization");
    content_type = req.get_header_value("Content-Type");
  }
};

// Captures what a call writes on standard error.
class StderrCapture {
 public:
  StderrCapture() { ::testing::internal::CaptureStderr(); }
  std::string take() { return ::testing::internal::GetCapturedStderr(); }
};

}  // namespace zemta::providers::testing
