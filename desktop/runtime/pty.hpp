#pragma once
// Agent terminal sessions: a planned program on a pseudo-terminal of its own, its output sent to
// the pages, their keystrokes written in, its size following the view.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/pty/pty.hpp"
#include "common/result/result.hpp"
#include "common/sync/guarded.hpp"
#include "desktop/commands/app_state.hpp"
#include "desktop/runtime/input.hpp"
#include "desktop/runtime/stdio.hpp"

namespace vtr::sessions {

inline constexpr pty::Size kStartSize{32, 100, 0, 0};

struct SessionInfo {
  std::string id;
  std::string provider;
};
nlohmann::ordered_json to_json(const std::vector<SessionInfo>& list);  // [{"id","provider"}...]

struct PtySession {
  std::string provider;
  std::shared_ptr<SessionInput> input;
  std::shared_ptr<pty::Pty> master;
  std::shared_ptr<process::Child> child;
};

class PtyHub : public commands::PtySessions {
 public:
  PtyHub();

  vtr::Result<std::string> spawn(EmitFn emit, const std::string& provider, const std::vector<std::string>& argv,
                                 const std::optional<std::string>& cwd, const std::optional<std::string>& shell_path,
                                 const std::vector<std::string>& scrub_vars);
  vtr::Status write(const std::string& id, std::string_view data);
  vtr::Status resize(const std::string& id, std::uint16_t rows, std::uint16_t cols);
  vtr::Status kill(const std::string& id);
  std::vector<SessionInfo> list();
  void kill_all() override;

 private:
  std::shared_ptr<sync::Guarded<std::map<std::string, PtySession>>> sessions_;
};

}  // namespace vtr::sessions
