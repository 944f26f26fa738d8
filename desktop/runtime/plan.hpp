#pragma once
// Session plans: the local core service decides which program a coding session runs, in which
// folder, and which variables it must not see.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/result/result.hpp"
#include "desktop/supervisor/supervisor.hpp"

namespace vtr::sessions {

inline constexpr const char* kHostedCodingText =
    "Local coding requires an authenticated, approved device work order. Hosted desktop execution is not connected "
    "yet.";

struct SessionPlan {
  std::vector<std::string> argv;
  std::optional<std::string> cwd;
  std::vector<std::string> scrub_vars;
};

struct PlanRequest {
  std::string provider;
  std::optional<std::string> venture_id;
  bool auto_approve = false;
  std::optional<std::string> model;
  std::string mode;
  std::optional<std::string> prompt;
  std::optional<std::string> resume;
};

// The request body: compact JSON, keys sorted, optional keys only when given.
std::string plan_body(const PlanRequest& request);

// A 2xx reply body read as a plan (a field given twice, a missing or ill-typed `argv` or an
// `ok` of false refused), or the refusal text.
vtr::Result<SessionPlan> read_plan(const std::string& body);
// The text a refused plan request answers with.
std::string plan_refusal(long status, const std::string& body);

vtr::Result<SessionPlan> plan_session(const supervisor::Supervisor& sup, const PlanRequest& request,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(2));

}  // namespace vtr::sessions
