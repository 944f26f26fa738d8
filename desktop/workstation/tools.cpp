/*
 * Finds four local tools on this Mac, reports which are installed and connected, and connects one
 * on request. The list is built afresh on each call from a search of the disk and the keys saved
 * in a small JSON file. Connecting looks a tool up in that list, opens its app, adds its key to
 * the file and lists again, so the answer shows the new state. The setup check at the end stands
 * apart and rests on a marker file and the state of Docker.
 */
#include "desktop/workstation/tools.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "common/files/files.hpp"
#include "common/json/json.hpp"
#include "common/process/process.hpp"
#include "common/text/text.hpp"
#include "desktop/workstation/files.hpp"
#include "desktop/workstation/install.hpp"
#include "desktop/workstation/perms.hpp"
#include "platform/macos/macos.hpp"

namespace vtr::workstation::tools {
namespace {

// The read, append and write of a connection belong together.
std::mutex connected_mu;

// The name serves as the lookup key, as the saved key in the connected file and as the selector
// for the search names and fallback places, so all of these must agree on its spelling.
struct Known {
  const char* name;
  const char* label;
  const char* app;  // application name
};
const Known kIdes[] = {{"cursor", "Cursor", "Cursor"}, {"claude", "Claude Code", "Claude"}, {"codex", "Codex", "Codex"}};

// Order decides: the first candidate that is a file wins, so callers put the preferred place
// first.
std::optional<fs::path> first_usable(const std::vector<fs::path>& candidates) {
  for (const auto& c : candidates)
    if (auto p = usable_bin(c)) return p;
  return std::nullopt;
}

// Last resort, tried after first_cli has found nothing. A key other than cursor and claude gets
// the codex place, so a new entry in kIdes needs its own branch here.
std::vector<fs::path> fixed_fallbacks(const std::string& key) {
  const fs::path home = macos::home_or_root();
  if (key == "cursor")
    return {macos::place("/Applications/Cursor.app/Contents/Resources/app/bin/cursor"),
            home / "Applications/Cursor.app/Contents/Resources/app/bin/cursor",
            macos::place("/Applications/Cursor.app/Contents/MacOS/Cursor"),
            home / "Applications/Cursor.app/Contents/MacOS/Cursor"};
  if (key == "claude") return {home / ".claude/local/claude"};
  return {home / ".codex/plugins/.plugin-appserver/codex"};
}

// For cursor the order is a preference, because first_cli exhausts every place for one name before
// it tries the next.
std::vector<std::string> cli_names(const std::string& key) {
  if (key == "cursor") return {"cursor-agent", "agent", "cursor"};
  return {key};
}

std::optional<LocalTool> find_by_name(const std::vector<LocalTool>& list, const std::string& key) {
  for (const auto& t : list)
    if (t.name == key) return t;
  return std::nullopt;
}

// Replaces the whole list, so the caller must hold connected_mu from its load_connected up to this
// call; otherwise two connections could each drop the other's key.
vtr::Status write_connected(const std::vector<std::string>& keys) {
  if (auto made = files::create_private_dirs(data_dir()); !made) return made;
  nlohmann::ordered_json doc;
  doc["tools"] = keys;
  return files::write_file_replacing(connected_path(), json::dump(doc, json::indent2()));
}

}  // namespace

nlohmann::ordered_json to_json(const LocalTool& t) {
  nlohmann::ordered_json j;
  j["name"] = t.name;
  j["label"] = t.label;
  j["kind"] = t.kind;
  j["installed"] = t.installed;
  j["connected"] = t.connected;
  j["app_path"] = path_or_null(t.app_path);
  j["cli_path"] = path_or_null(t.cli_path);
  return j;
}

nlohmann::ordered_json to_json(const std::vector<LocalTool>& list) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& t : list) a.push_back(to_json(t));
  return a;
}

std::optional<fs::path> app_bundle(const std::string& name) { return macos::find_app(name); }

// Each name is looked up on the search path first, then in the usual install directories under
// home, then in the Homebrew and /usr/local ones. A "cursor-agent" in /usr/local/bin therefore
// beats a "cursor" on the search path.
std::optional<fs::path> first_cli(const std::vector<std::string>& names, const SearchPath& search) {
  const fs::path home = macos::home_or_root();
  // Left unset when the caller gives no search path, which is not the same as passing an empty
  // one. When set, it only views the caller's string.
  std::optional<std::string_view> list;
  if (search) list = *search;
  for (const auto& name : names) {
    if (auto found = process::which_in_path(name, list)) return fs::path(*found);
    std::vector<fs::path> places;
    for (const char* dir : {".local/bin", ".cursor/bin", ".npm-global/bin", ".yarn/bin", "node_modules/.bin"})
      places.push_back(home / dir / name);
    places.push_back(macos::place("/opt/homebrew/bin") / name);
    places.push_back(macos::place("/usr/local/bin") / name);
    if (auto found = first_usable(places)) return found;
  }
  return std::nullopt;
}

std::optional<fs::path> usable_bin(const fs::path& p) {
  if (is_file(p)) return p;
  return std::nullopt;
}

// The file is read once up front, so all the entries reflect the same saved state.
std::vector<LocalTool> list_local_tools(const SearchPath& search) {
  std::vector<std::string> connected = load_connected();
  auto is_connected = [&](const std::string& key) {
    return std::find(connected.begin(), connected.end(), key) != connected.end();
  };
  std::vector<LocalTool> out;

  LocalTool builder;
  builder.name = "zuviri";
  builder.label = "Quorlin Computer Use";
  builder.kind = "computer_use";
  std::optional<std::string_view> list;
  if (search) list = *search;
  if (auto found = process::which_in_path("zuviri", list))
    builder.cli_path = fs::path(*found);
  else
    builder.cli_path = usable_bin(install::zuviri_bin_path());
  // This tool has no entry of its own in the connected file: being found is what makes it
  // connected.
  builder.installed = builder.connected = builder.cli_path.has_value();
  out.push_back(builder);

  for (const auto& k : kIdes) {
    LocalTool t;
    t.name = k.name;
    t.label = k.label;
    t.kind = "ide";
    t.app_path = app_bundle(k.app);
    t.cli_path = first_cli(cli_names(k.name), search);
    if (!t.cli_path) t.cli_path = first_usable(fixed_fallbacks(k.name));
    // Either the app or a command line tool is enough, so a tool can be installed with a null
    // app_path. The connected flag comes from the file alone and can stay true after the tool is
    // gone.
    t.installed = t.app_path || t.cli_path;
    t.connected = is_connected(k.name);
    out.push_back(t);
  }
  return out;
}

// The name is trimmed and lowercased first, so " Cursor " finds "cursor". An uninstalled tool is
// refused before anything is opened or saved.
vtr::Result<LocalTool> connect_local_tool(const std::string& name, const SearchPath& search) {
  const std::string key = text::ascii_lower(text::trim_unicode(name));
  if (key == "zuviri") {
    auto builder = find_by_name(list_local_tools(search), "zuviri");
    if (builder && builder->installed) return *builder;
    return vtr::err(std::string("Quorlin Computer Use is not installed yet."));
  }
  auto found = find_by_name(list_local_tools(search), key);
  if (!found) return vtr::err("Unknown tool " + key);
  if (!found->installed) return vtr::err(found->label + " is not on this Mac. Install the app, then click Connect.");

  // The application name is needed when only the command line tool was found and there is no
  // bundle path to open. The result of opening is dropped, so a failure there does not stop the
  // connection.
  std::string app_name;
  for (const auto& k : kIdes)
    if (key == k.name) app_name = k.app;
  (void)macos::open_app(found->app_path ? found->app_path->string() : app_name);

  // Cursor must also grant control before it counts as connected. A refusal returns here, before
  // the file is touched, so the key is not added.
  if (key == "cursor") {
    std::this_thread::sleep_for(kCursorSettle);
    auto control = perms::request_cursor_control();
    if (!control.ready) return vtr::err(control.message);
  }

  {
    std::lock_guard lock(connected_mu);
    std::vector<std::string> keys = load_connected();
    // Connecting a tool twice leaves the file alone, which keeps both the list free of a second
    // copy and the original order.
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
      keys.push_back(key);
      if (auto written = write_connected(keys); !written) return vtr::err(written.error());
    }
  }
  // Listed again because the entry found earlier still carries the connected flag from before the
  // write. That older entry is the answer only if the new lookup finds nothing.
  if (auto now = find_by_name(list_local_tools(search), key)) return *now;
  return *found;
}

fs::path connected_path() { return data_dir() / "connected_tools.json"; }

// Everything or nothing: one entry that is not a string discards the whole list, as do a repeated
// JSON key and a "tools" value that is not an array. A file that cannot be opened also gives an
// empty list.
std::vector<std::string> load_connected() {
  std::string body;
  {
    std::ifstream in(connected_path(), std::ios::binary);
    if (!in) return {};
    body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  auto doc = json::parse(body, {.reject_duplicates = true});
  if (!doc || !doc->is_object()) return {};
  auto it = doc->find("tools");
  if (it == doc->end() || !it->is_array()) return {};
  std::vector<std::string> keys;
  for (const auto& v : *it) {
    if (!v.is_string()) return {};
    keys.push_back(v.get<std::string>());
  }
  return keys;
}

// Without the marker, setup is due whatever Docker's state. With it, setup comes back only while
// the Docker prompt has not been seen and the engine is down.
bool setup_needed() {
  if (!is_file(data_dir() / "mac_setup_seen.json")) return true;
  if (docker::docker_prompt_seen()) return false;
  return !docker::engine_is_up_with(std::nullopt);
}

// The Docker marker is written only after the first one succeeded, so an error can leave neither
// or just the first in place.
vtr::Status mark_setup_seen() {
  if (auto written = write_seen_marker("mac_setup_seen.json"); !written) return written;
  return docker::mark_docker_seen();
}

}  // namespace vtr::workstation::tools
