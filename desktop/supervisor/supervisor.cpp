/*
 * Starts, probes and stops the local role processes, with what is known about them held in one
 * lock-guarded Inner. In hosted mode start_all runs just the bridge; otherwise it brings up
 * zezido, core, gateway and then the console, adopting a role that already answers on its default
 * port and spawning the others on a port that can be bound. The recorded ports then feed the
 * address queries, status and the environment of later children. Children to be ended are moved
 * out of the map under the lock and terminated after it is released. Once stop_all has set
 * shutting_down, lock_for_change refuses further starts.
 */
#include "desktop/supervisor/supervisor.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <utility>

#include "common/http/http.hpp"
#include "common/sync/guarded.hpp"
#include "common/sync/panic.hpp"
#include "common/sync/thread.hpp"
#include "common/text/text.hpp"
#include "desktop/version/version.hpp"

namespace vtr::supervisor {

namespace {

using Ms = std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

std::string loopback(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

// Passed on to the hosted bridge only when the desktop has them.
constexpr const char* kPassThrough[] = {"HOME",       "USER",   "TMPDIR", "TMP",   "TEMP",
                                        "SYSTEMROOT", "WINDIR", "LANG",   "LC_ALL"};

// Holds variable names, not their values: apply_child_env writes the comma-separated list and
// scrub_env reads it back, so both must keep the same format.
constexpr const char* kOwnedAuthVar = "_VTR_OWNED_AUTH";

bool is_provider_key(std::string_view name) {
  for (const char* k : kProviderKeys)
    if (name == k) return true;
  return false;
}

}  // namespace

// The defaults lie 100 apart, so the 20-port ranges that pick_port searches never overlap between
// roles. An unknown role gives 0.
std::uint16_t default_port(std::string_view role) {
  if (role == "bridge") return 3500;
  if (role == "console") return 3100;
  if (role == "core") return 3300;
  if (role == "gateway") return 3200;
  if (role == "zezido") return 3400;
  return 0;
}

// A recorded port wins because pick_port may have moved the role: with core recorded at 3302 this
// gives 3302, with no entry 3300.
std::uint16_t Inner::port_of(const std::string& role) const {
  auto it = ports.find(role);
  return it != ports.end() ? it->second : default_port(role);
}

nlohmann::ordered_json to_json(const RoleStatus& s) {
  nlohmann::ordered_json j;
  j["role"] = s.role;
  j["port"] = s.port;
  j["healthy"] = s.healthy;
  // Both branches are built as JSON so that the conditional has one type; a missing pid stays in
  // the object as null.
  j["pid"] = s.pid ? nlohmann::ordered_json(*s.pid) : nlohmann::ordered_json(nullptr);
  j["owned"] = s.owned;
  return j;
}

nlohmann::ordered_json to_json(const std::vector<RoleStatus>& list) {
  auto arr = nlohmann::ordered_json::array();
  for (const auto& s : list) arr.push_back(to_json(s));
  return arr;
}

Timing default_timing() {
  Timing t;
#ifdef VELTRANE_TEST_HOOKS
  if (const char* v = std::getenv("VELTRANE_TEST_BRIDGE_HEALTH_LIMIT_MS"); v != nullptr && *v != '\0') {
    char* end = nullptr;
    long ms = std::strtol(v, &end, 10);
    // The whole text must be a number: "250" is taken, while "250ms" stops at the 'm' and leaves
    // the default, as does a negative value. 0 is accepted and makes wait_healthy give up before
    // its first probe.
    if (end != v && *end == '\0' && ms >= 0) t.bridge_health_limit = Ms(ms);
  }
#endif
  return t;
}

// ---------------------------------------------------------------------------------------------
// Free helpers

void apply_child_env(process::Command& cmd, const Inner& state) {
  if (state.shell_path) cmd.set_env("PATH", *state.shell_path);
  cmd.set_env("VELTRANE_DATA_DIR", state.data_dir.native());
  cmd.set_env("VELTRANE_REPO_ROOT", state.repo_root.native());
  std::string owned_keys;
  // Settings are written after the three variables above, so a setting with one of those names is
  // the later write.
  for (const auto& [k, v] : state.env) {
    cmd.set_env(k, v);
    if (is_provider_key(k)) {
      if (!owned_keys.empty()) owned_keys += ',';
      owned_keys += k;
    }
  }
  // Two provider keys A and B give "A,B"; when the settings supply none, the variable is not set
  // here.
  if (!owned_keys.empty()) cmd.set_env(kOwnedAuthVar, owned_keys);
}

EnvMap scrub_env(EnvMap env) {
  for (const char* k : kProviderKeys) env.erase(k);
  if (auto it = env.find(kOwnedAuthVar); it != env.end()) {
    const std::string list = it->second;
    size_t pos = 0;
    // The bound is <= so that a trailing comma ends cleanly: for "A," the second pass starts at 2,
    // the size, where substr still allows an empty piece. For "A,,B" the empty middle piece is
    // skipped and A and B are erased.
    while (pos <= list.size()) {
      size_t comma = list.find(',', pos);
      std::string piece = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
      if (!piece.empty() && piece != kOwnedAuthVar) env.erase(piece);
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
  }
  return env;
}

std::optional<fs::path> which_in_path(std::string_view name, std::optional<std::string_view> path_text) {
  // Backs the view in path_text when the process's own PATH is used, so it has to outlive the
  // lookup below.
  std::string own;
  if (!path_text) {
    const char* p = std::getenv("PATH");
    if (p == nullptr || !text::is_valid_utf8(p)) return std::nullopt;
    own = p;
    path_text = own;
  }
  auto found = process::which_in_path(name, path_text);
  if (!found) return std::nullopt;
  return fs::path(*found);
}

bool http_url_ok(const std::string& url, std::chrono::milliseconds timeout) {
  http::Request req;
  req.method = "GET";
  req.url = url;
  req.user_agent = version::user_agent();
  req.timeout = timeout;
  // Only loopback roles are probed: a proxy from the environment would answer in their place.
  req.proxy = http::Proxy::none;
  req.redirects = http::Redirects::library_default();
  // The status alone decides, so the body is declined as soon as the head has arrived.
  req.on_head = [](const http::Response&) { return false; };
  req.give_up = sync::ending;
  http::Client client;
  auto got = client.send(req);
  // A failed send counts as unhealthy just like a status outside the range: 204 passes, 304 does
  // not.
  return got.ok() && got->status >= 200 && got->status <= 299;
}

// The root page is the fallback for a console that does not answer 2xx on its health route. A
// console that hangs can therefore cost two timeouts, about 2 s at the default.
bool console_healthy(std::uint16_t port, std::chrono::milliseconds timeout) {
  if (http_url_ok(loopback(port) + "/api/health", timeout)) return true;
  return http_url_ok(loopback(port) + "/", timeout);
}

void terminate_owned_child(process::Child& child, const process::TerminateOptions& opts) {
  (void)process::terminate_group(child, opts);
}

std::uint16_t pick_port(std::uint16_t base) {
  auto binds = [](std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Without this, connections of an earlier run still in TIME_WAIT could make a port look taken.
    int one = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
    return ok;
  };
  // The counter is an int because a 16-bit one would wrap from 65535 to 0. Base 3500 tries 3500 to
  // 3519; base 65530 tries just the six ports up to 65535.
  for (int p = base; p < base + 20 && p <= 65535; ++p)
    if (binds(static_cast<std::uint16_t>(p))) return static_cast<std::uint16_t>(p);
  return base;
}

// ---------------------------------------------------------------------------------------------
// The handle

struct Supervisor::Impl {
  // The context and timing are set at construction and not changed afterwards, so methods read
  // them without the lock.
  ProcessContext ctx;
  Timing timing;
  // Mutable so that the const queries can take the lock.
  mutable sync::Guarded<Inner> state;

  Impl(ProcessContext c, Timing t, Inner inner)
      : ctx(std::move(c)), timing(t), state(std::move(inner)) {}
  // Harmless after an explicit stop_all, since the second run finds the children map empty.
  ~Impl() { stop_all(); }

  // For queries that return a plain value and so have no way to report a poisoned lock.
  sync::Guarded<Inner>::Guard lock_or_panic() const {
    auto g = state.lock_checked();
    if (!g) vtr::panic(g.error());
    return std::move(g).value();
  }

  // The lock when it may be used for a change: not poisoned and not shutting down.
  vtr::Result<sync::Guarded<Inner>::Guard> lock_for_change() const {
    auto g = state.lock_checked();
    if (!g) return vtr::err(g.error());
    if ((*g)->shutting_down) return vtr::err(std::string(kShuttingDownText));
    return std::move(g).value();
  }

  // A poisoned lock counts as shutting down, so a wait ends instead of polling on for a state that
  // cannot be read.
  bool shutting_down() const {
    auto g = state.lock_checked();
    return !g || (*g)->shutting_down;
  }

  // Probes `url` until it answers 2xx or `limit` passes; a stop_all meanwhile ends the wait,
  // since the start will refuse at its next check anyway.
  bool wait_healthy(const std::string& url, Ms limit) const {
    const auto deadline = SteadyClock::now() + limit;
    while (true) {
      // Checked before each probe, so the wait can overrun its limit by one probe and one pause:
      // with the default bridge timing, 20000 + 1000 + 300 ms, or about 21.3 s.
      if (SteadyClock::now() >= deadline) return false;
      if (http_url_ok(url, timing.probe_timeout)) return true;
      if (shutting_down()) return false;
      std::this_thread::sleep_for(timing.health_poll);
    }
  }

  // A role about to be started again must not leave its earlier child running unowned.
  void retire(const std::string& role) {
    std::optional<process::Child> old;
    {
      auto g = state.lock_checked();
      if (!g) return;
      auto it = (*g)->children.find(role);
      if (it == (*g)->children.end()) return;
      // Moved out here and terminated after the block, so the grace time does not hold up others
      // who need the lock. The port and owned entries stay until adopt or a new spawn overwrites
      // them.
      old = std::move(it->second);
      (*g)->children.erase(it);
    }
    terminate_owned_child(*old, timing.terminate);
  }

  // The caller must hold the lock. No child is recorded and owned is false, so the stops pass this
  // role over and status reports no pid.
  void adopt(Inner& s, const std::string& role, std::uint16_t port) {
    s.ports[role] = port;
    s.owned[role] = false;
  }

  void stop_all() {
    std::map<std::string, process::Child> taken;
    std::map<std::string, bool> owned;
    {
      auto g = state.lock_checked();
      if (!g) return;
      (*g)->ready = false;
      (*g)->shutting_down = true;
      // The flag is set and the children are taken under one lock. spawn_role checks the flag and
      // records its child under the same lock, so a child is either in the map by now or is never
      // started. Ports and ownership stay recorded.
      owned = (*g)->owned;
      taken.swap((*g)->children);
    }
    for (auto& [role, child] : taken) {
      auto it = owned.find(role);
      if (it != owned.end() && it->second) terminate_owned_child(child, timing.terminate);
    }
  }
};

Supervisor Supervisor::create_for_program() {
  std::optional<fs::path> exe = ProcessContext::current().executable;
  // An executable at /opt/app/desktop gives /opt/app as resources and /opt/app/binaries as the
  // folder to resolve the runtime in; with no known executable the current folder is used.
  fs::path resources = exe && exe->has_parent_path() ? exe->parent_path() : fs::path(".");
  return create(resolve_runtime_bin(resources / "binaries"), conventional_data_dir(), resources);
}

Supervisor Supervisor::create(fs::path runtime_bin, fs::path data_dir, fs::path resource_dir,
                              Options options) {
  ProcessContext ctx = options.context ? std::move(*options.context) : ProcessContext::current();
  Inner inner;
  inner.data_dir = std::move(data_dir);
  inner.runtime_bin = std::move(runtime_bin);
  inner.resource_dir = std::move(resource_dir);
  // The checkout must be resolved before the settings, which are loaded with it.
  inner.repo_root = resolve_repo_root(ctx);
  inner.env = load_settings(ctx, inner.repo_root);
  inner.use_python_module = use_python_module(inner.runtime_bin);
  // The outer optional says whether an answer was supplied, the inner one what it was. Set but
  // holding nullopt means "the shell gave no PATH", and then no shell is run.
  std::optional<std::string> queried =
      options.shell_path_query ? *options.shell_path_query
                               : query_login_shell_path(ctx, options.timing.shell_query);
  inner.shell_path = assemble_shell_path(ctx, queried);
  inner.native_token = make_native_token();
  return Supervisor(std::make_shared<Impl>(std::move(ctx), options.timing, std::move(inner)));
}

// Takes the lock itself, so code that already holds a guard calls hosted_from instead. With a
// poisoned lock the settings are out of reach and the checkout alone decides.
bool Supervisor::hosted_mode() const {
  auto g = impl_->state.lock_checked();
  if (!g) return !looks_like_repo(resolve_repo_root(impl_->ctx));
  return hosted_from((*g)->env, (*g)->repo_root);
}

std::string Supervisor::runtime_mode() const {
  if (hosted_mode()) return "hosted";
  auto g = impl_->state.lock_checked();
  if (!g) return "local";
  const auto& ports = (*g)->ports;
  // A recorded bridge without a recorded gateway also counts as hosted: ports holding just bridge
  // give "hosted", bridge and gateway together give "local".
  return ports.count("bridge") && !ports.count("gateway") ? "hosted" : "local";
}

std::string Supervisor::bridge_url() const {
  auto g = impl_->lock_or_panic();
  return loopback(g->port_of("bridge"));
}

std::string Supervisor::core_url() const {
  auto g = impl_->lock_or_panic();
  return loopback(g->port_of("core"));
}

std::string Supervisor::console_url() const {
  auto g = impl_->lock_or_panic();
  if (hosted_from(g->env, g->repo_root)) return hosted_console_url(g->env);
  return loopback(g->port_of("console"));
}

// The order decides: hosted mode first, then the VELTRANE_PUBLIC_URL setting, then a bridge
// running without a gateway, and last the local gateway port. A setting made up of slashes trims
// to nothing and falls through to the next choice.
std::string Supervisor::gateway_url() const {
  auto g = impl_->lock_or_panic();
  if (hosted_from(g->env, g->repo_root)) return hosted_gateway_url(g->env);
  if (auto it = g->env.find("VELTRANE_PUBLIC_URL"); it != g->env.end()) {
    std::string v = it->second;
    while (!v.empty() && v.back() == '/') v.pop_back();
    if (!v.empty()) return v;
  }
  if (g->ports.count("bridge") && !g->ports.count("gateway")) return hosted_gateway_from(g->env);
  return loopback(g->port_of("gateway"));
}

// Empty until the settings hold a token; a hosted start_all makes one when it is absent or empty.
std::string Supervisor::bridge_token() const {
  auto g = impl_->lock_or_panic();
  auto it = g->env.find("BRIDGE_TOKEN");
  return it != g->env.end() ? it->second : std::string();
}

std::string Supervisor::native_bridge_token() const { return impl_->lock_or_panic()->native_token; }

std::optional<std::string> Supervisor::shell_path() const {
  auto g = impl_->state.lock_checked();
  if (!g) return std::nullopt;
  return (*g)->shell_path;
}

fs::path Supervisor::data_dir() const { return impl_->lock_or_panic()->data_dir; }

bool Supervisor::is_ready() const {
  auto g = impl_->state.lock_checked();
  return g && (*g)->ready;
}

vtr::Status Supervisor::spawn_role(const std::string& role, std::uint16_t port) {
  std::optional<process::Child> replaced;
  {
    // Held from here until the child is recorded, so the shutdown check, the ports passed on and
    // the new entries belong to one state.
    auto locked = impl_->lock_for_change();
    if (!locked) return vtr::err(locked.error());
    auto& g = *locked;
    Inner& s = *g;

    process::Command cmd(s.runtime_bin.native());
    if (s.use_python_module) cmd.arg("-m").arg("desktop_runtime");
    cmd.arg("--role").arg(role).arg("--port").arg(std::to_string(port)).arg("--data-dir").arg(s.data_dir.native());
    // With output going to null there is no pipe to drain, and a full pipe cannot stall the child.
    cmd.set_stdout(process::Stdio::null).set_stderr(process::Stdio::null).set_stdin(process::Stdio::inherit);

    cmd.clear_env();
    const bool hosted_bridge = role == "bridge" && hosted_from(s.env, s.repo_root);
    // The hosted bridge starts from an empty environment and gets named variables only. Settings
    // are not copied as a whole, so a new one it needs must be added here by name; going through
    // apply_child_env instead would hand it the provider keys.
    if (hosted_bridge) {
      for (const char* name : kPassThrough)
        if (auto v = impl_->ctx.env(name)) cmd.set_env(name, *v);
      cmd.set_env("PATH", s.shell_path.value_or(""));
      cmd.set_env("VELTRANE_DATA_DIR", s.data_dir.native());
      cmd.set_env("QUORLIN_MODE", "hosted");
      cmd.set_env("QUORLIN_NATIVE_BROWSER_ENABLED", "1");
      cmd.set_env("QUORLIN_VERSION", version::current());
      auto token = s.env.find("BRIDGE_TOKEN");
      cmd.set_env("BRIDGE_TOKEN", token != s.env.end() ? token->second : std::string());
    } else {
      // The inherited environment goes in first so that the supervisor's own values are written
      // over it.
      for (const auto& [k, v] : impl_->ctx.environment) cmd.set_env(k, v);
      apply_child_env(cmd, s);
    }
    // Written after the settings, so the addresses come from the ports known here.
    cmd.set_env("ZEZIDO_URL", loopback(s.port_of("zezido")));
    cmd.set_env("VELTRANE_URL", loopback(s.port_of("core")));
    if (role == "gateway") {
      // Uses the argument because this port is recorded only after the spawn: for a gateway moved
      // to 3201, port_of could still answer 3200.
      cmd.set_env("GATEWAY_URL", loopback(port));
    } else if (role == "bridge") {
      cmd.set_env("BRIDGE_PORT", std::to_string(port));
      cmd.set_env("BRIDGE_AUTH_OWNER", "native");
      cmd.set_env("BRIDGE_NATIVE_TOKEN", s.native_token);
      cmd.set_env("GATEWAY_URL", hosted_gateway_from(s.env));
    } else {
      cmd.set_env("GATEWAY_URL", loopback(s.port_of("gateway")));
    }
    // A session of its own gives the child its own process group, which is what terminate_group
    // signals, descendants included.
    cmd.new_session();

    auto child = process::spawn(cmd);
    if (!child) return vtr::err("failed to spawn " + role + ": " + child.error());
    // Reached only after a successful spawn, so a failed one leaves the earlier child and its
    // records as they were.
    if (auto it = s.children.find(role); it != s.children.end()) {
      replaced = std::move(it->second);
      s.children.erase(it);
    }
    s.ports[role] = port;
    s.owned[role] = true;
    s.children.emplace(role, std::move(*child));
  }
  // Only reached when a caller started a role twice without start_all's retirement.
  if (replaced) terminate_owned_child(*replaced, impl_->timing.terminate);
  return {};
}

vtr::Status Supervisor::start_all() {
  {
    auto g = impl_->lock_for_change();
    if (!g) return vtr::err(g.error());
  }
  const Timing& t = impl_->timing;

  if (hosted_mode()) {
    {
      auto locked = impl_->lock_for_change();
      if (!locked) return vtr::err(locked.error());
      Settings& env = (*locked)->env;
      auto token = env.find("BRIDGE_TOKEN");
      // Has to happen before spawn_role, which copies the token into the bridge's environment. A
      // token that is already set is kept, so a repeated start does not change it.
      if (token == env.end() || token->second.empty()) env["BRIDGE_TOKEN"] = make_bridge_token();
      env.emplace("QUORLIN_MODE", "hosted");
    }
    impl_->retire("bridge");
    // Chosen after the retirement so that the old bridge's port can be free again.
    const std::uint16_t port = pick_port(default_port("bridge"));
    // A hosted launch goes on without the bridge; its absence shows in status.
    if (spawn_role("bridge", port))
      (void)impl_->wait_healthy(loopback(port) + "/health", t.bridge_health_limit);
    // Checks again because stop_all may have run during the wait, and ready must not be set after
    // it.
    auto locked = impl_->lock_for_change();
    if (!locked) return vtr::err(locked.error());
    (*locked)->ready = true;
    return {};
  }

  // The order matters: spawn_role passes on the ports recorded so far, so core learns where zezido
  // really is, and gateway learns both.
  for (const char* role_name : {"zezido", "core", "gateway"}) {
    const std::string role = role_name;
    const std::uint16_t def = default_port(role);
    // Retired before the probe; otherwise our own earlier child would answer it and be adopted as
    // a role that is not ours.
    impl_->retire(role);
    if (http_url_ok(loopback(def) + "/health", t.probe_timeout)) {
      auto g = impl_->state.lock_checked();
      if (!g) return vtr::err(g.error());
      impl_->adopt(**g, role, def);
      continue;
    }
    const std::uint16_t port = pick_port(def);
    if (auto s = spawn_role(role, port); !s) return s;
    // On failure the child stays recorded and owned, so stop_all or the next start's retirement
    // ends it.
    if (!impl_->wait_healthy(loopback(port) + "/health", t.role_health_limit)) {
      // A shutdown also ends the wait early, and the role should not be blamed for that.
      if (impl_->shutting_down()) return vtr::err(std::string(kShuttingDownText));
      return vtr::err(role + " failed health check on port " + std::to_string(port));
    }
  }

  // The console.
  const std::uint16_t console_default = default_port("console");
  impl_->retire("console");
  if (console_healthy(console_default, t.probe_timeout)) {
    auto g = impl_->state.lock_checked();
    if (!g) return vtr::err(g.error());
    impl_->adopt(**g, "console", console_default);
  } else {
    const std::uint16_t port = pick_port(console_default);
    {
      auto locked = impl_->lock_for_change();
      if (!locked) return vtr::err(locked.error());
      Inner& s = **locked;
      std::optional<fs::path> script;
      // The first regular file wins, packaged resources before builds in the checkout. When none
      // exists the console runs through pnpm's dev command.
      for (const fs::path& candidate :
           {s.resource_dir / "console/server.js", s.resource_dir / "console/apps/console/server.js",
            s.repo_root / "apps/console" / ".next/standalone/server.js",
            s.repo_root / "apps/console" / ".next/standalone/apps/console/server.js"}) {
        // The error_code overload makes an unreadable path count as no match instead of throwing.
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) {
          script = candidate;
          break;
        }
      }
      std::optional<std::string_view> path_text;
      // A view into the guarded state, valid because the lock is held to the end of this block.
      if (s.shell_path) path_text = *s.shell_path;
      std::string program;
      std::vector<std::string> args;
      if (script) {
        auto node = which_in_path("node", path_text);
        program = node ? node->native() : std::string("node");
        args = {script->native()};
      } else {
        auto pnpm = which_in_path("pnpm", path_text);
        program = pnpm ? pnpm->native() : std::string("pnpm");
        const std::string console_dir = (s.repo_root / "apps/console").native();
        // The relative fallback resolves because the working folder is set to the checkout below.
        args = {"--dir", text::is_valid_utf8(console_dir) ? console_dir : std::string("apps/console"), "dev"};
      }
      process::Command cmd(program, args);
      cmd.cwd(s.repo_root.native());
      cmd.set_stdout(process::Stdio::null).set_stderr(process::Stdio::null).set_stdin(process::Stdio::inherit);
      cmd.clear_env();
      for (const auto& [k, v] : impl_->ctx.environment) cmd.set_env(k, v);
      if (script) cmd.set_env("PORT", std::to_string(port)).set_env("HOSTNAME", "127.0.0.1");
      apply_child_env(cmd, s);
      // PORT is written again after the settings, because the health waits below probe exactly
      // this port. HOSTNAME is not, so a setting can replace it.
      cmd.set_env("PORT", std::to_string(port));
      cmd.set_env("NEXT_PUBLIC_GATEWAY_URL", loopback(s.port_of("gateway")));
      cmd.new_session();
      auto child = process::spawn(cmd);
      if (!child) return vtr::err("failed to spawn console: " + child.error());
      s.ports["console"] = port;
      s.owned["console"] = true;
      s.children.insert_or_assign("console", std::move(*child));
    }
    const std::string base = loopback(port);
    // The waits run one after the other, so a console that never answers takes about 75 s with the
    // default limits.
    if (!impl_->wait_healthy(base + "/api/health", t.console_health_limit) &&
        !impl_->wait_healthy(base + "/", t.console_fallback_limit)) {
      if (impl_->shutting_down()) return vtr::err(std::string(kShuttingDownText));
      return vtr::err("console failed health check on port " + std::to_string(port));
    }
  }

  auto locked = impl_->lock_for_change();
  if (!locked) return vtr::err(locked.error());
  (*locked)->ready = true;
  return {};
}

// Other users of the lock wait for the probes: with four local roles all hanging, three take about
// 1 s each and the console 2 s, some 5 s at the default timeout.
std::vector<RoleStatus> Supervisor::status() {
  auto g = impl_->lock_or_panic();
  std::vector<RoleStatus> out;
  // Walks the recorded ports in name order, so a role that was never started is absent, while a
  // stopped one is still listed, without a pid.
  for (const auto& [role, port] : g->ports) {
    RoleStatus st;
    st.role = role;
    st.port = port;
    st.healthy = role == "console" ? console_healthy(port, impl_->timing.probe_timeout)
                                   : http_url_ok(loopback(port) + "/health", impl_->timing.probe_timeout);
    if (auto it = g->children.find(role); it != g->children.end())
      st.pid = static_cast<std::uint32_t>(it->second.pid());
    auto o = g->owned.find(role);
    st.owned = o != g->owned.end() && o->second;
    out.push_back(std::move(st));
  }
  return out;
}

void Supervisor::stop_all() { impl_->stop_all(); }

bool Supervisor::bridge_running() {
  auto g = impl_->state.lock_checked();
  if (!g) return false;
  auto owned = (*g)->owned.find("bridge");
  if (owned == (*g)->owned.end() || !owned->second) return false;
  auto it = (*g)->children.find("bridge");
  if (it == (*g)->children.end()) return false;
  auto exited = it->second.has_exited();
  // A failed exit query counts as not running.
  return exited.ok() && !*exited;
}

// Only the child entry is removed, so bridge_url keeps answering while bridge_running turns false.
// A second call finds no child and returns.
void Supervisor::stop_bridge() {
  std::optional<process::Child> taken;
  {
    auto g = impl_->state.lock_checked();
    if (!g) return;
    auto owned = (*g)->owned.find("bridge");
    if (owned == (*g)->owned.end() || !owned->second) return;
    auto it = (*g)->children.find("bridge");
    if (it == (*g)->children.end()) return;
    taken = std::move(it->second);
    (*g)->children.erase(it);
  }
  terminate_owned_child(*taken, impl_->timing.terminate);
}

}  // namespace vtr::supervisor
