/*
 * Turns an adapter name into a freshly built adapter by exact comparison; a name that matches
 * nothing gives a LoadError. The environment is read at each call, so a change of VELTRANE_ENV
 * takes effect on the next load.
 */
#include "runtime/coding_agents/loader.hpp"

#include "runtime/coding_agents/cli_adapters.hpp"
#include "runtime/coding_agents/cloud_adapters.hpp"

namespace vtr::coding_agents {

vtr::Result<std::unique_ptr<CodingAdapter>, LoadError> load_adapter(std::string_view name) {
  std::string n(name);
  bool cloud = env_text("VELTRANE_ENV") == "cloud";
  // Whole names are compared, so under "cloud" the name "codex" is refused while "codex_cloud"
  // goes on to the chain below. The check comes first, so a refused adapter is never constructed.
  if (cloud && (n == "codex" || n == "claude" || n == "cursor" || n == "opencode"))
    return vtr::err(LoadError{LoadError::Kind::cloud_guard, n,
                              "BYO adapter '" + n + "' excluded from cloud builds (LD-03)"});
  std::unique_ptr<CodingAdapter> a;
  if (n == "cursor") a = std::make_unique<CursorAdapter>();
  else if (n == "claude") a = std::make_unique<ClaudeAdapter>();
  else if (n == "codex") a = std::make_unique<CodexAdapter>();
  else if (n == "cursor_cloud") a = std::make_unique<CursorCloudAdapter>();
  else if (n == "codex_cloud") a = std::make_unique<CodexCloudAdapter>();
  else if (n == "claude_routine") a = std::make_unique<ClaudeRoutineAdapter>();
  else if (n == "inhouse" || n == "inhouse_stub") a = std::make_unique<InhouseAdapter>();
  else if (n == "dorv") a = std::make_unique<DorvAdapter>();
  else if (n == "opencode") a = std::make_unique<OpenCodeAdapter>();
  else if (n == "openhands_builder") a = std::make_unique<OpenHandsBuilderAdapter>();
  else return vtr::err(LoadError{LoadError::Kind::unknown_name, n, "unknown coding adapter '" + n + "'"});
  return a;
}

}  // namespace vtr::coding_agents
