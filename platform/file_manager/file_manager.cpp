/*
 * Asks the desktop's file manager over D-Bus to show a file. The bus address is found first, the
 * path is turned into a file URI, and a private connection carries one ShowItems call before it is
 * closed. Each failing step ends the call with its own error text.
 */
#include "platform/file_manager/file_manager.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include <gio/gio.h>

namespace vtr::file_manager {
namespace {

constexpr const char* kName = "org.freedesktop.FileManager1";
constexpr const char* kPath = "/org/freedesktop/FileManager1";

// Takes ownership of the error and frees it, so the caller must not use it afterwards.
std::string take_error(GError* e, const std::string& what) {
  std::string text = what + ": " + (e && e->message ? e->message : "unknown error");
  if (e) g_error_free(e);
  return text;
}

struct Unref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};

}  // namespace

// An empty variable counts as unset, and a relative runtime folder is refused.
std::optional<std::string> session_bus_address() {
  const char* given = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (given && *given) return std::string(given);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || *runtime != '/') return std::nullopt;
  std::string socket = std::string(runtime) + "/bus";
  struct stat st {};
  // Only a real socket counts. With "/run/user/1000" the result is "unix:path=/run/user/1000/bus".
  if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  return "unix:path=" + socket;
}

vtr::Status show_item(const std::string& absolute_path, std::chrono::milliseconds timeout) {
  auto address = session_bus_address();
  if (!address) return vtr::err("no session bus to reach the file manager");
  GError* error = nullptr;
  // GLib accepts only an absolute path here and escapes special characters, so a space becomes
  // "%20".
  gchar* uri = g_filename_to_uri(absolute_path.c_str(), nullptr, &error);
  if (!uri) return vtr::err(take_error(error, "cannot name " + absolute_path + " as a file address"));
  std::string uri_text = uri;
  g_free(uri);

  // A connection of our own, so that no bus is started on demand and none outlives the call.
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  // The message-bus flag makes GLib send the Hello call that a bus demands before other messages.
  std::unique_ptr<GDBusConnection, Unref> bus(
      g_dbus_connection_new_for_address_sync(address->c_str(), flags, nullptr, nullptr, &error));
  if (!bus) return vtr::err(take_error(error, "cannot reach the session bus"));

  // The "^as" format reads up to the null pointer, so the terminator must stay.
  const gchar* uris[] = {uri_text.c_str(), nullptr};
  // The call takes over the floating arguments, so only the reply needs releasing.
  GVariant* reply = g_dbus_connection_call_sync(bus.get(), kName, kPath, kName, "ShowItems",
                                                g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                static_cast<gint>(timeout.count()), nullptr, &error);
  (void)g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
  if (!reply) return vtr::err(take_error(error, "the file manager did not show " + absolute_path));
  g_variant_unref(reply);
  return {};
}

}  // namespace vtr::file_manager
