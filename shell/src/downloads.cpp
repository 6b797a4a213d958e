// Downloads the page starts (a project export) land in the user's download folder under a
// name of their own; WebKit's default would replace a file of the same name. A download that
// stages a call's binary argument is the shell's own (see `stage_download`).

#include "shell/downloads.hpp"

#include <string>
#include <system_error>

#include "app_impl.hpp"
#include "staged_bodies.hpp"

namespace shell {

namespace {

bool short_extension(std::string_view part) {
  if (part.empty() || part.size() > 5) return false;
  for (char c : part) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
      return false;
    }
  }
  return true;
}

// Where " (n)" goes: before up to two short extensions ("deck.zemta.json" → "deck").
std::size_t stem_end(std::string_view name) {
  std::size_t end = name.size();
  for (int parts = 0; parts < 2; ++parts) {
    if (end == 0) break;
    std::size_t dot = name.rfind('.', end - 1);
    if (dot == std::string_view::npos || dot == 0) break;
    if (!short_extension(name.substr(dot + 1, end - dot - 1))) break;
    end = dot;
  }
  return end;
}

}  // namespace

std::filesystem::path download_destination(const std::filesystem::path& folder,
                                           std::string_view suggested) {
  std::string name;
  for (char c : suggested) {
    const auto byte = static_cast<unsigned char>(c);
    name += (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7f) ? '_' : c;
  }
  if (name.empty() || name == "." || name == "..") name = "download";

  const std::size_t cut = stem_end(name);
  std::filesystem::path candidate = folder / name;
  std::error_code ec;
  for (int n = 1; std::filesystem::symlink_status(candidate, ec).type() !=
                  std::filesystem::file_type::not_found;
       ++n) {
    candidate = folder / (name.substr(0, cut) + " (" + std::to_string(n) + ")" + name.substr(cut));
  }
  return candidate;
}

namespace impl {

namespace {

std::filesystem::path download_folder() {
  std::error_code ec;
  if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
      dir && std::filesystem::is_directory(dir, ec)) {
    return dir;
  }
  return g_get_home_dir();
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  if (suggested && stage_download(*static_cast<AppImpl*>(data), download, suggested)) return TRUE;
  const auto path = download_destination(download_folder(), suggested ? suggested : "");
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (!uri) {
    webkit_download_cancel(download);
    return TRUE;
  }
  // A file that appears under the chosen name meanwhile makes the download fail instead.
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

}  // namespace

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer app) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), app);
}

}  // namespace impl
}  // namespace shell
