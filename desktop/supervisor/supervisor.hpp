#pragma once
// The Supervisor: one shared handle to the local runtime. It starts the bridge runtime (or, in
// a source checkout, the service's local roles and console), probes and stops them, and answers
// the addresses, tokens, data folder and shell PATH the rest of the desktop asks for.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/process/process.hpp"
#include "common/result/result.hpp"
#include "desktop/supervisor/settings.hpp"

namespace vtr::supervisor {

inline constexpr const char* kShuttingDownText = "desktop supervisor is shutting down";

// The provider key variables that never reach an agent process or the hosted bridge.
inline constexpr const char* kProviderKeys[] = {
    "LLM_API_KEY",    "AZURE_API_KEY", "OPENAI_API_KEY",  "ANTHROPIC_API_KEY",
    "CURSOR_API_KEY", "CODEX_API_KEY", "DEEPSEEK_API_KEY"};

// One supervised role as `backend_status` reports it.
struct RoleStatus {
  std::string role;
  std::uint16_t port = 0;
  bool healthy = false;
  std::optional<std::uint32_t> pid;  // null for an adopted role
  bool owned = false;
};
// {"role","port","healthy","pid","owned"} in this order.
nlohmann::ordered_json to_json(const RoleStatus& s);
nlohmann::ordered_json to_json(const std::vector<RoleStatus>& list);

// The state behind the handle's one lock.
struct Inner {
  std::map<std::string, process::Child> children;
  std::map<std::string, std::uint16_t> ports;
  std::map<std::string, bool> owned;
  fs::path data_dir;
  fs::path runtime_bin;
  std::optional<std::string> shell_path;
  Settings env;
  fs::path repo_root;
  fs::path resource_dir;
  std::string native_token;
  bool use_python_module = false;
  bool ready = false;
  bool shutting_down = false;

  std::uint16_t port_of(const std::string& role) const;  // the default when none is recorded
};

std::uint16_t default_port(std::string_view role);

// Waits and limits; the defaults are the product's, tests shorten them.
struct Timing {
  std::chrono::milliseconds bridge_health_limit{20000};
  std::chrono::milliseconds role_health_limit{45000};
  std::chrono::milliseconds console_health_limit{60000};
  std::chrono::milliseconds console_fallback_limit{15000};
  std::chrono::milliseconds health_poll{300};
  std::chrono::milliseconds probe_timeout{1000};
  ShellQueryTiming shell_query;
  process::TerminateOptions terminate;
};

// The product timing; with test hooks built in, VELTRANE_TEST_BRIDGE_HEALTH_LIMIT_MS shortens
// the bridge's health wait so that tests of the whole program need not sit out 20 s.
Timing default_timing();

struct Options {
  std::optional<ProcessContext> context;  // none: this process
  // Stands in for the login shell's answer when set; otherwise the shell is asked.
  std::optional<std::optional<std::string>> shell_path_query;
  Timing timing = default_timing();
};

class Supervisor {
 public:
  // Reads the settings, finds the checkout, assembles the shell PATH (running the login shell,
  // so this can take about 2 s) and makes the native token.
  static Supervisor create(fs::path runtime_bin, fs::path data_dir, fs::path resource_dir,
                           Options options = {});
  // The program's own: its resources beside the executable, the bridge among their binaries,
  // the conventional data folder.
  static Supervisor create_for_program();

  // Read-only questions. A poisoned lock is a fatal internal error for the address and token
  // queries; shell_path, is_ready, hosted_mode and runtime_mode answer their fallbacks.
  bool hosted_mode() const;
  std::string runtime_mode() const;  // "hosted" or "local"
  std::string bridge_url() const;
  std::string core_url() const;
  std::string console_url() const;
  std::string gateway_url() const;
  std::string bridge_token() const;
  std::string native_bridge_token() const;
  std::optional<std::string> shell_path() const;
  fs::path data_dir() const;
  bool is_ready() const;

  // Brings the runtime up once per launch. Hosted mode never fails for want of the bridge.
  vtr::Status start_all();
  vtr::Status spawn_role(const std::string& role, std::uint16_t port);
  // Live probes of every recorded role, made under the lock.
  std::vector<RoleStatus> status();
  // Stops every owned child; final: later starts refuse.
  void stop_all();
  // Stops the owned bridge only; nothing restarts it.
  void stop_bridge();
  // Whether the bridge this supervisor started is still running: once it is gone, whatever
  // listens on its port is not ours.
  bool bridge_running();

 private:
  struct Impl;
  explicit Supervisor(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;  // the last share stops the children
};

// Inherited environment edits for a started role or the console: the shell PATH, the data
// folder and checkout, every setting, and the list of provider keys the settings supply.
void apply_child_env(process::Command& cmd, const Inner& state);

using EnvMap = std::map<std::string, std::string>;
// Drops the provider keys and every name listed in _VTR_OWNED_AUTH (which itself stays).
EnvMap scrub_env(EnvMap env);

// First folder of the PATH text (this process's PATH when none) holding `name` as a regular
// file; execute permission is not tested.
std::optional<fs::path> which_in_path(std::string_view name,
                                      std::optional<std::string_view> path_text = std::nullopt);

// A 2xx answer to GET within the limit, never through a proxy; the body is not read.
bool http_url_ok(const std::string& url,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));
bool console_healthy(std::uint16_t port,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));

// SIGTERM to the child's group, the grace time, SIGKILL to the group, kill and reap the child.
void terminate_owned_child(process::Child& child, const process::TerminateOptions& opts = {});

// The first port from `base` to base + 19 that 127.0.0.1 lets us bind (tested, not held);
// `base` itself when none does.
std::uint16_t pick_port(std::uint16_t base);

}  // namespace vtr::supervisor
