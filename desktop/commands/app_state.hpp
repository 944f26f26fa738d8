#pragma once
// The managed application state that command bodies receive, and the small interfaces of the
// session registries it holds, so that the shell's stand-ins and the real registries fit the
// same slots.
#include <memory>
#include <optional>
#include <string>

#include "common/result/result.hpp"
#include "common/sync/guarded.hpp"
#include "desktop/account/native_auth.hpp"
#include "desktop/supervisor/supervisor.hpp"

namespace vtr::commands {

// Coding-control processes.
class StdioSessions {
 public:
  virtual ~StdioSessions() = default;
  // Stops every session; an error leaves the sessions it could not stop running.
  virtual vtr::Status kill_all() = 0;
};

// Agent terminal sessions.
class PtySessions {
 public:
  virtual ~PtySessions() = default;
  virtual void kill_all() = 0;
};

// Event streams relayed to `main`.
class EventStreams {
 public:
  virtual ~EventStreams() = default;
  virtual void stop_all() = 0;
};

struct AppState {
  std::shared_ptr<supervisor::Supervisor> supervisor;
  std::shared_ptr<account::SharedAuth> auth;
  std::shared_ptr<EventStreams> hub;
  std::shared_ptr<PtySessions> pty;
  std::shared_ptr<StdioSessions> stdio;
  sync::Guarded<std::optional<std::string>> active_venture;
};

}  // namespace vtr::commands
