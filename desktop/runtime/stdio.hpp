#pragma once
// Coding-control processes: programs the console drives through plain pipes. Each session has a
// stdout reader, a stderr reader, an exit waiter and a writer for its input.
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/process/process.hpp"
#include "common/result/result.hpp"
#include "common/sync/guarded.hpp"
#include "desktop/commands/app_state.hpp"
#include "desktop/runtime/input.hpp"

namespace vtr::sessions {

inline constexpr std::size_t kExitedKept = 128;
inline constexpr const char* kStopUnverifiedText = "process handle unavailable; stop is not verified";
inline constexpr const char* kRegistryUnavailableText = "process registry unavailable";

// Where a hub's events go (App::emit in the program); a failure to deliver is ignored.
using EmitFn = std::function<void(const std::string& event, const nlohmann::ordered_json& payload)>;
// Text of a stop that must fail; nothing when it may go on.
using StopFault = std::function<std::optional<std::string>()>;
// With test hooks: VELTRANE_TEST_FAIL_STDIO_STOP set to "1" fails every stop; set to a path,
// stops fail while that file exists. Otherwise never fails.
StopFault stop_fault_from_env();

struct StdioSession {
  std::string provider;
  std::shared_ptr<process::Child> child;
  std::shared_ptr<SessionInput> input;
};

struct ProcessRegistry {
  std::deque<std::string> exited;  // oldest first, at most kExitedKept
  std::map<std::string, StdioSession> sessions;
};

// What observe_process_exit found.
struct Observed {
  std::optional<process::ExitStatus> status;  // nothing: still running
};

class StdioHub : public commands::StdioSessions {
 public:
  explicit StdioHub(StopFault fault = {});

  vtr::Result<std::string> spawn(EmitFn emit, const std::string& provider, const std::vector<std::string>& argv,
                                 const std::optional<std::string>& cwd, const std::optional<std::string>& shell_path,
                                 const std::vector<std::string>& scrub_vars);
  vtr::Status write(const std::string& id, std::string_view data);
  vtr::Status kill(const std::string& id);
  vtr::Status kill_all() override;
  // Whether the id is running or among the recent exits; the registry's lock error otherwise.
  vtr::Result<bool> knows(const std::string& id);

  vtr::Result<Observed> observe_process_exit(const std::string& id);

 private:
  std::shared_ptr<sync::Guarded<ProcessRegistry>> registry_;
  StopFault fault_;
};

// {"id","data"} and {"id","code"}.
nlohmann::ordered_json chunk_json(const std::string& id, const std::string& data);
nlohmann::ordered_json exit_json(const std::string& id, std::optional<int> code);

}  // namespace vtr::sessions
