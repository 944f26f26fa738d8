/*
 * Turns environment variables, the program's location and config/hosts.json into the bridge's
 * paths, mode and gateway address. Nothing is cached, so a changed variable shows at the next
 * call. The functions build on each other: current_mode() steers which block of the hosts file
 * gateway_url() reads, window_quorlin() gathers both into one object, and inject_javascript()
 * turns that object into page script. Failures to read or parse travel up as error results, while
 * absent settings fall back to defaults.
 */
#include "runtime/bridge/settings.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "common/text/text.hpp"
#include "runtime/core/json_forms.hpp"

namespace fs = std::filesystem;

namespace vtr::bridge {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  // Copied at once, because the pointer from getenv may stop being valid when the environment is
  // changed later.
  return std::string(v);
}

std::optional<std::string> env_nonempty(const char* name) {
  auto v = env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::string trim(std::string_view s) { return std::string(vtr::text::trim_unicode(s)); }

std::string ascii_lower(std::string_view s) { return vtr::text::ascii_lower(s); }

fs::path home_dir() {
  if (auto h = env_nonempty("HOME")) return *h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return ".";
}

fs::path expand_path(std::string_view text, bool resolve) {
  std::string s(text);
  if (!s.empty() && s[0] == '~') {
    auto slash = s.find('/');
    std::string user = s.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string rest = slash == std::string::npos ? "" : s.substr(slash + 1);
    std::optional<fs::path> home;
    if (user.empty()) {
      home = home_dir();
    } else if (const passwd* pw = getpwnam(user.c_str()); pw && pw->pw_dir) {
      home = fs::path(pw->pw_dir);
    }
    // An unknown user leaves the text as it is, so "~nobody9/x" becomes a path below the current
    // folder whose first part is literally "~nobody9".
    if (home) s = rest.empty() ? home->string() : (*home / rest).string();
  }
  std::error_code ec;
  fs::path p = fs::absolute(s, ec);
  if (ec) p = fs::path(s);
  if (resolve) {
    fs::path r = fs::weakly_canonical(p, ec);
    if (!ec) p = r;
  }
  // With `resolve` off this folds ".." by text alone: "a/link/../b" becomes "a/b" even when link
  // points elsewhere. Resolving has to come first for links to count.
  return p.lexically_normal();
}

fs::path repo_root() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path(ec);
  // The first step drops the program's name, the other two climb: /w/build/bin/app gives /w. Where
  // /proc/self/exe cannot be read, the current folder stands in.
  return exe.parent_path().parent_path().parent_path();
}

vtr::Result<fs::path> data_root(bool create) {
  fs::path root;
  std::string configured = trim(env("VELTRANE_DATA_DIR").value_or(""));
  // A value of blanks counts as unset here, since it is trimmed before the test.
  root = configured.empty() ? repo_root() / "data" : expand_path(configured, true);
  if (create) {
    std::error_code ec;
    for (const fs::path& p : {root, root / "ventures", root / "backups"}) {
      fs::create_directories(p, ec);
      if (ec) return vtr::err("cannot create " + p.string() + ": " + ec.message());
    }
  }
  return root;
}

fs::path os_conventional_app_data_dir() {
  fs::path base;
  const char* current;
  const char* legacy;
#if defined(__APPLE__)
  base = home_dir() / "Library" / "Application Support";
  current = "Quorlin";
  legacy = "Veltrane";
#elif defined(_WIN32)
  auto appdata = env_nonempty("APPDATA");
  base = appdata ? fs::path(*appdata) : home_dir() / "AppData" / "Roaming";
  current = "Quorlin";
  legacy = "Veltrane";
#else
  auto xdg = env_nonempty("XDG_DATA_HOME");
  base = xdg ? fs::path(*xdg) : home_dir() / ".local" / "share";
  current = "quorlin";
  legacy = "veltrane";
#endif
  std::error_code ec;
  // The older name is used only when its folder exists and the current one does not; with both or
  // neither present the current name wins.
  if (fs::exists(base / current, ec) || !fs::exists(base / legacy, ec)) return base / current;
  return base / legacy;
}

vtr::Result<nlohmann::json> load_hosts(std::optional<fs::path> root) {
  fs::path file = root.value_or(repo_root()) / "config" / "hosts.json";
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::error_code ec;
    // Only a file that is not there means "no hosts"; one that exists but cannot be opened is an
    // error, so a permission problem is not taken for an empty configuration.
    if (!fs::exists(file, ec)) return nlohmann::json::object();
    return vtr::err("cannot read " + file.string());
  }
  std::stringstream buf;
  buf << in.rdbuf();
  // The last argument turns exceptions off: bad JSON comes back as a discarded value, tested next.
  nlohmann::json hosts = nlohmann::json::parse(buf.str(), nullptr, false);
  if (hosts.is_discarded()) return vtr::err(file.string() + " is not valid JSON");
  if (!hosts.is_object()) return vtr::err(file.string() + " is not a JSON object");
  return hosts;
}

std::string current_mode() {
  std::optional<std::string> flag = env_nonempty("QUORLIN_MODE");
  if (!flag) flag = env_nonempty("VELTRANE_HOSTED");
  if (flag) {
    std::string v = ascii_lower(trim(*flag));
    // Other flag texts do not decide the mode by themselves; APP_ENV is asked next. With the flag
    // at "0" and APP_ENV at "staging" the answer is "hosted".
    if (v == "1" || v == "yes" || v == "true" || v == "hosted") return "hosted";
  }
  std::string app_env = ascii_lower(trim(env("APP_ENV").value_or("local")));
  if (app_env == "staging" || app_env == "production") return "hosted";
  return "local";
}

namespace {

std::string strip_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

vtr::Result<std::string> gateway_url(std::optional<fs::path> root) {
  std::optional<std::string> configured = env_nonempty("VELTRANE_PUBLIC_URL");
  if (!configured) configured = env_nonempty("GATEWAY_URL");
  if (configured) {
    std::string origin = strip_slashes(*configured);
    // A setting made of slashes alone is empty after stripping and falls through to the hosts
    // file.
    if (!origin.empty()) return origin;
  }
  auto hosts = load_hosts(root);
  if (!hosts) return vtr::err(hosts.error());
  std::string app_env = env("APP_ENV").value_or("");
  bool hosted = current_mode() == "hosted";
  std::string name = hosted && app_env == "production" ? "production" : app_env == "staging" ? "staging" : "local";
  // Hosted by flag with APP_ENV unset first yields "local", which becomes "staging" here.
  if (hosted && name == "local") name = "staging";
  auto usable = [&](const std::string& key) {
    auto it = hosts->find(key);
    return it != hosts->end() && it->is_object() && !it->empty() ? &*it : nullptr;
  };
  const nlohmann::json* block = usable(name);
  // The local block replaces one that is missing, empty or not an object. A block that is present
  // but has no usable "gateway" goes straight to the built-in default below.
  if (!block) block = usable("local");
  if (block) {
    auto g = block->find("gateway");
    if (g != block->end() && g->is_string() && !g->get_ref<const std::string&>().empty())
      return strip_slashes(g->get<std::string>());
  }
  return std::string("http://127.0.0.1:3200");
}

std::optional<long long> whole_number(std::string_view text) {
  std::string t = trim(text);
  std::size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  if (i == t.size()) return std::nullopt;
  long long v = 0;
  for (; i < t.size(); ++i) {
    // The bound is tested before multiplying, so v never exceeds 10 * 2^50 + 9, well inside a long
    // long. Longer numbers give none instead of overflowing; so do "12a" and a lone sign, while "
    // +42 " gives 42.
    if (t[i] < '0' || t[i] > '9' || v > (1LL << 50)) return std::nullopt;
    v = v * 10 + (t[i] - '0');
  }
  return negative ? -v : v;
}

vtr::Result<nlohmann::ordered_json> window_quorlin(long long bridge_port, std::string_view version) {
  long long port = bridge_port;
  if (auto p = env_nonempty("BRIDGE_PORT")) {
    auto n = whole_number(*p);
    // A BRIDGE_PORT that does not parse is an error, not a reason to use `bridge_port`; blanks
    // alone count as such.
    if (!n) return vtr::err("BRIDGE_PORT is not a whole number: " + *p);
    port = *n;
  }
  auto gateway = gateway_url();
  if (!gateway) return vtr::err(gateway.error());
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["mode"] = current_mode();
  payload["gatewayUrl"] = *gateway;
  payload["bridgeUrl"] = "http://127.0.0.1:" + std::to_string(port);
  payload["bridgeToken"] = env("BRIDGE_TOKEN").value_or("");
  payload["version"] = env_nonempty("QUORLIN_VERSION").value_or(std::string(version));
  return payload;
}

vtr::Result<std::string> inject_javascript(std::optional<nlohmann::ordered_json> payload) {
  if (!payload) {
    auto built = window_quorlin();
    if (!built) return vtr::err(built.error());
    payload = std::move(*built);
  }
  // The assignment must come first, as both later statements read from it. Each storage write has
  // its own try, because a browser may refuse sessionStorage, and one failure then neither stops
  // the other write nor the page's script.
  return "window.__QUORLIN__=" + core::json_forms::compact_ascii(*payload) +
         ";try{sessionStorage.setItem(\"vtr_gateway_url\",window.__QUORLIN__.gatewayUrl)}catch(e){}"
         "try{sessionStorage.setItem(\"vtr_bridge_url\",window.__QUORLIN__.bridgeUrl)}catch(e){}";
}

void run_bridge_client() {
  std::cerr << "Hosted local execution requires an authorized work-order channel; use the authenticated desktop "
               "session."
            << std::endl;
  std::exit(1);
}

}  // namespace vtr::bridge
