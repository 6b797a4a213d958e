#include "page_scripts.hpp"

#include <cstdlib>
#include <iostream>
#include <string_view>
#include <utility>

#include "shell/builder.hpp"
#include "shell/serving.hpp"

namespace shell::scripts {

// Generated from shell/page by shell-embed-files.
const EmbeddedFiles& embedded();

namespace {

// The build requires each file, so a missing or broken one is a fault of the build itself.
std::string load(std::string_view path) {
  if (const EmbeddedFile* file = embedded().find(path))
    if (auto text = brotli_decompress(file->compressed)) return std::move(*text);
  std::cerr << "shell: the embedded page script " << path << " is missing\n";
  std::abort();
}

}  // namespace

const std::string& core() {
  static const std::string text = load("/ipc.js");
  return text;
}

const std::string& drag_region() {
  static const std::string text = load("/drag-region.js");
  return text;
}

const std::string& link_clicks() {
  static const std::string text = load("/link-clicks.js");
  return text;
}

}  // namespace shell::scripts
