#pragma once

// Reading a request of the transport (the format is written down in wire.cpp).

#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "shell/invocation.hpp"

namespace shell::impl {

class BodyReader;

// A request's route ("cmd", "op" or "part"), the name after it and its query parameters.
struct WireRequest {
  std::string route;
  std::string name;
  std::map<std::string, std::string> params;
};
std::optional<WireRequest> parse_request(WebKitURISchemeRequest* request);

// A whole decimal number: nullopt when empty, signed, or not all digits.
std::optional<std::uint64_t> whole_number(std::string_view text);

// A request to part/<token>.
struct PartRequest {
  enum class Kind { Bytes, File, Check, Abandon, Malformed };
  Kind kind = Kind::Malformed;
  std::optional<std::uint64_t> token;  // when the name is one, even in a malformed request
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::optional<std::uint64_t> total;
};
PartRequest parse_part(const WireRequest& wire);

// The token and size a staged download's suggested name carries ("shell-stage-<t>-<n>", then
// anything the engine may have added); nullopt for any other name.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_stage_name(std::string_view name);

// Fills the call's args and blobs from `body` in the format `kind`, handing a single binary
// argument `spooled` as its file; false, with the problem, when the body is malformed.
bool decode_body(const std::string& kind, std::map<std::string, std::string>& params,
                 BodyReader& body, Invocation& call, std::string& problem,
                 std::shared_ptr<SpooledFile> spooled = nullptr);

}  // namespace shell::impl
