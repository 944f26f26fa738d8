#pragma once
// The supervisor's settings, run mode, origins, checkout and program lookup, data folder, the
// PATH handed to children, and the per-launch tokens.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vtr::supervisor {

namespace fs = std::filesystem;

// The settings map: one source only (bundle constants or the checkout's .env), never the
// process environment.
using Settings = std::map<std::string, std::string>;

// What the supervisor reads of its own process. Tests hand in their own so that nothing
// depends on the test runner's environment or location.
struct ProcessContext {
  std::optional<fs::path> executable;
  std::vector<std::pair<std::string, std::string>> environment;  // in the process's order
  std::optional<std::string> home;                                // the user's home folder

  std::optional<std::string> env(std::string_view name) const;
  // Only a value that is valid UTF-8 counts as set.
  std::optional<std::string> env_text(std::string_view name) const;

  // This process: /proc/self/exe, the environment now, HOME or else the password database.
  static ProcessContext current();
};

// Build constants (HTTPS origins without a trailing "/"); with test hooks built in, the
// variables VELTRANE_TEST_CONSOLE_ORIGIN, VELTRANE_TEST_CONSOLE_STAGING_ORIGIN and
// VELTRANE_TEST_GATEWAY_ORIGIN replace them.
std::string hosted_console_origin();
std::string hosted_console_staging_origin();
std::string hosted_gateway_origin();

// The executable sits two folders below a folder named "*.app".
bool runs_from_bundle(const ProcessContext& ctx);

Settings parse_dotenv(std::string_view text);
// Bundle constants inside a bundle, else repo_root/.env (unreadable: empty).
Settings load_settings(const ProcessContext& ctx, const fs::path& repo_root);

// The mode decision over a settings map; a checkout without mode keys runs local.
bool hosted_from(const Settings& settings, const fs::path& repo_root);
std::string hosted_console_url(const Settings& settings);
std::string hosted_gateway_url(const Settings& settings);
// The gateway origin handed to the hosted bridge; a loopback value is kept.
std::string hosted_gateway_from(const Settings& settings);

bool looks_like_repo(const fs::path& root);
fs::path resolve_repo_root();
fs::path resolve_repo_root(const ProcessContext& ctx);
// With test hooks built in, VELTRANE_TEST_RUNTIME_BIN (under VELTRANE_TEST_HOOKS=1) wins.
fs::path resolve_runtime_bin(const fs::path& dir);
fs::path resolve_runtime_bin(const fs::path& dir, const ProcessContext& ctx);
fs::path conventional_data_dir();
fs::path conventional_data_dir(const ProcessContext& ctx);

struct ShellQueryTiming {
  std::chrono::milliseconds limit{2000};
  std::chrono::milliseconds poll{40};
};
// The login shell's PATH; nothing when it fails, prints nothing or outlives the limit.
std::optional<std::string> query_login_shell_path(const ProcessContext& ctx,
                                                  const ShellQueryTiming& timing = {});
// The fixed folders, then the query's entries (or the process PATH's), duplicates dropped;
// nothing when the result is empty.
std::optional<std::string> assemble_shell_path(const ProcessContext& ctx,
                                               const std::optional<std::string>& queried);

// 64 lower-case hex characters from two random UUIDs.
std::string make_native_token();
// "br_" followed by 64 lower-case hex characters.
std::string make_bridge_token();

// The runtime program is a Python interpreter (its file name begins with "python"), which then
// runs the runtime as a module.
bool use_python_module(const fs::path& runtime_bin);

}  // namespace vtr::supervisor
