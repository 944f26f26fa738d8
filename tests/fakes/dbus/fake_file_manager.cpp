// A stand-in for the desktop's file manager on the session bus: it owns
// org.freedesktop.FileManager1, appends each call to LOG as one JSON line
// {"method","uris","startup_id"}, and touches READY once the name is its own. It opens nothing.
//
// Command line: vtr-fake-file-manager LOG READY
#include <cstdio>
#include <fstream>
#include <string>

#include <gio/gio.h>
#include <nlohmann/json.hpp>

namespace {

// All three methods take the same arguments, an array of strings and then a string, so on_call can
// unpack each of them with one format string. GDBus checks a call's argument types against this
// description before it hands the call over.
constexpr const char* kInterface = R"(
<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowFolders"><arg type="as" name="URIs" direction="in"/><arg type="s" name="StartupId" direction="in"/></method>
    <method name="ShowItems"><arg type="as" name="URIs" direction="in"/><arg type="s" name="StartupId" direction="in"/></method>
    <method name="ShowItemProperties"><arg type="as" name="URIs" direction="in"/><arg type="s" name="StartupId" direction="in"/></method>
  </interface>
</node>)";

std::string log_path, ready_path;

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* invocation, gpointer) {
  nlohmann::json line{{"method", method}, {"uris", nlohmann::json::array()}};
  GVariantIter* uris = nullptr;
  const gchar* startup = nullptr;
  // The "as" part allocates an iterator that has to be freed below, while "&s" only borrows a
  // pointer into params, so startup and each uri are never freed.
  g_variant_get(params, "(as&s)", &uris, &startup);
  const gchar* uri = nullptr;
  while (g_variant_iter_loop(uris, "&s", &uri)) line["uris"].push_back(uri);
  g_variant_iter_free(uris);
  line["startup_id"] = startup;
  // The temporary stream closes at the end of this statement, which puts the line in the file
  // before the reply goes out. A caller that has its reply can read its log line at once.
  std::ofstream(log_path, std::ios::app) << line.dump() << "\n";
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

const GDBusInterfaceVTable kVtable = {on_call, nullptr, nullptr, {nullptr}};

// GDBus runs this before it requests the name, so the object is already registered when on_name
// writes the ready file.
void on_bus(GDBusConnection* bus, const gchar*, gpointer data) {
  auto* info = static_cast<GDBusNodeInfo*>(data);
  g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[0], &kVtable, nullptr,
                                    nullptr, nullptr);
}

void on_name(GDBusConnection*, const gchar*, gpointer) { std::ofstream(ready_path) << "ready\n"; }

// Also runs when the bus cannot be reached or another process holds the name, in which case the
// ready file is not written.
void on_lost(GDBusConnection*, const gchar*, gpointer) {
  std::fprintf(stderr, "fake file manager: the name is not ours\n");
  std::exit(3);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vtr-fake-file-manager LOG READY\n");
    return 2;
  }
  log_path = argv[1];
  ready_path = argv[2];
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kInterface, nullptr);
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, on_name,
                 on_lost, info, nullptr);
  g_main_loop_run(g_main_loop_new(nullptr, FALSE));
  return 0;
}
