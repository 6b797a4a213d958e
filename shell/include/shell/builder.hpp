#pragma once

// The application builder: what an application hands the shell before its event loop starts.
// Toolkit-free, like the rest of the public headers.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/app.hpp"
#include "shell/error.hpp"
#include "shell/invocation.hpp"

namespace shell {

// One file of the front end, stored Brotli-compressed in the executable.
struct EmbeddedFile {
  std::string_view path;                     // exact request path, e.g. "/index.html"
  std::span<const std::uint8_t> compressed;  // one Brotli stream
};

// The table of embedded files, keyed by exact request path.
struct EmbeddedFiles {
  std::vector<EmbeddedFile> files;
  // Extra script-src hash sources ("'sha256-…'") for one HTML file, by path.
  std::map<std::string, std::vector<std::string>, std::less<>> file_script_hashes;

  const EmbeddedFile* find(std::string_view path) const;
  // The file a request path is answered with: the percent-decoded path itself, then with
  // ".html", then with "/index.html", then "/index.html"; an empty path means "/index.html".
  const EmbeddedFile* lookup(std::string_view request_path) const;
};

// One directive of the page content-security policy, in the order it is sent.
struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
};

// The grant of the shell's own page-callable operations to a set of windows.
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;       // window-label patterns; '*' matches any run
  bool local_pages_only = true;           // only pages served from the embedded files
  std::vector<std::string> permissions;   // operation names, e.g. "event.listen"
  std::vector<std::string> opener_scope;  // URL patterns the opener may open, e.g. "https://*"
};

// Raw 8-bit RGBA pixels, row by row.
struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;
};

// The constant configuration of the application.
struct Manifest {
  std::string product_name;
  std::string version;
  std::string identifier;  // reverse-DNS; names the per-user data and config folders
  std::vector<CspDirective> csp;
  std::vector<Capability> capabilities;
  std::optional<Icon> window_icon;
};

struct Context {
  EmbeddedFiles assets;
  Manifest manifest;
};

// A call of one of the shell's own operations, already allowed by the grant.
struct OperationCall {
  std::string operation;  // "<plugin>.<name>"
  nlohmann::json args;
  std::string window_label;
  App& app;
  const Manifest& manifest;
};

// A plugin: scripts run in every page (before the page's own) and page-callable operations,
// each named "<plugin name>.<operation>" and subject to the grant.
struct Plugin {
  std::string name;
  std::vector<std::string> page_scripts;
  std::map<std::string, std::function<Reply(const OperationCall&)>> operations;
};

namespace plugins {
// Opens addresses with the desktop's default handler ("opener.open_url", within the
// capability's opener scope) and turns link clicks that leave the page into such opens.
Plugin opener();
}  // namespace plugins

// Runs once on the event-loop thread before any window exists; an error ends the process.
using SetupHook = std::function<Result<void>(App&)>;
// Handles one application command, given the call and the application handle. Answers false,
// leaving the invocation untouched, when it does not know the name; the shell then rejects the call
// naming the command. When it answers true it owns the invocation and must answer through its
// responder exactly once (from any thread). Runs on the event-loop thread.
using CommandHandler = std::function<bool(Invocation&&, App&)>;

// When a command's call body is read and parsed: by the shell before the handler runs, or left
// to the handler (`Invocation::decode_body`), which can then do it off the event loop.
enum class BodyDecoding { BeforeHandler, ByHandler };

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  Builder& plugin(Plugin plugin);
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(CommandHandler handler,
                          BodyDecoding decoding = BodyDecoding::BeforeHandler);

  // Builds the application and runs its event loop on the calling thread, which must be the
  // process's main thread. Returns success once the loop has ended (the last window closed)
  // and the calls still under way then have been answered (for at most a few seconds),
  // an error when the shell cannot be built or run. A failing setup hook is fatal: the shell
  // prints "setup failed: <message>" on stderr and exits with status 1, showing no window.
  Result<void> run(Context context);

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace shell
