// The shell's own page-callable operations, already allowed by the grant.

#include <optional>
#include <string>

#include "app_impl.hpp"

namespace shell::impl {
namespace {

constexpr const char* kShellVersion = "0.1.0";

}  // namespace

// Tries the fixed names first and the plugins last, so a plugin cannot replace a built-in
// operation such as app.name. An operation with nothing to return answers the JSON text null.
Reply AppImpl::operation(WindowImpl& window, const std::string& name, const nlohmann::json& args) {
  // Gives nothing for a missing key or a value that is not a string, so callers can answer with an
  // error where a plain get would throw.
  auto text_arg = [&](const char* key) -> std::optional<std::string> {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (name == "app.name") return Reply::json(nlohmann::json(manifest.product_name).dump());
  if (name == "app.version") return Reply::json(nlohmann::json(manifest.version).dump());
  if (name == "app.identifier") return Reply::json(nlohmann::json(manifest.identifier).dump());
  if (name == "app.shell_version") return Reply::json(nlohmann::json(kShellVersion).dump());
  if (name == "event.listen" || name == "event.unlisten") {
    auto event = text_arg("event");
    auto id = args.find("id");
    // A negative, fractional or quoted id is refused here, which keeps the conversion to uint64
    // below exact.
    if (!event || id == args.end() || !id->is_number_unsigned())
      return Reply::error(name + ": expected an event name and a listener id");
    if (name == "event.listen")
      window.listeners[*event].insert(id->get<std::uint64_t>());
    else
      window.listeners[*event].erase(id->get<std::uint64_t>());
    return Reply::json("null");
  }
  if (name == "event.emit") {
    auto event = text_arg("event");
    if (!event) return Reply::error(name + ": expected an event name");
    // A missing payload goes out as JSON null.
    auto payload = args.find("payload");
    (void)emit(*event, payload == args.end() ? nlohmann::json() : *payload);
    return Reply::json("null");
  }
  if (name == "window.start_dragging") {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window.window));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return Reply::error("no pointer to drag with");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(window.window), 1, x, y, GDK_CURRENT_TIME);
    return Reply::json("null");
  }
  if (name == "window.toggle_maximize") {
    if (gtk_window_is_maximized(GTK_WINDOW(window.window)))
      gtk_window_unmaximize(GTK_WINDOW(window.window));
    else
      gtk_window_maximize(GTK_WINDOW(window.window));
    return Reply::json("null");
  }
  auto dot = name.find('.');
  if (dot != std::string::npos) {
    // The first dot splits the name: opener.open_url looks for open_url in the plugin named
    // opener. A match without that operation does not end the search, so another plugin of the
    // same name may still supply it.
    for (const auto& plugin : plugins) {
      if (plugin.name != name.substr(0, dot)) continue;
      auto op = plugin.operations.find(name.substr(dot + 1));
      if (op != plugin.operations.end())
        return op->second(OperationCall{name, args, window.name, *this, manifest});
    }
  }
  return Reply::error("operation " + name + " not supported");
}

}  // namespace shell::impl
