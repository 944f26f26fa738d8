#pragma once
// Adapters for coding agents that run as command-line programs here, and the in-house fallback
// that runs none. Each replays recorded events when it holds them, else runs live.
#include <optional>
#include <string>
#include <vector>

#include "runtime/coding_agents/protocol.hpp"

namespace vtr::coding_agents {

// The shared run of the command-line family: replay, live when CODING_AGENT_LIVE is on, else
// "live_not_enabled".
class CliAdapter : public CodingAdapter {
 public:
  explicit CliAdapter(std::optional<std::vector<Json>> recorded = std::nullopt) : recorded_(std::move(recorded)) {}
  vtr::Result<CodingResult> run(const CodingRequest& req) override;

 protected:
  vtr::Result<CodingResult> replay(const CodingRequest& req, const std::vector<std::string>& argv) const;
  std::optional<std::vector<Json>> recorded_;
};

class ClaudeAdapter final : public CliAdapter {
 public:
  using CliAdapter::CliAdapter;
  std::string name() const override { return "claude"; }
  std::string write_flag() const override { return "--dangerously-skip-permissions"; }
  std::vector<std::string> build_argv(const CodingRequest& req) const override;
  vtr::Result<std::optional<AgentEvent>> parse_event(const Json& obj) const override;
};

class CodexAdapter final : public CliAdapter {
 public:
  using CliAdapter::CliAdapter;
  std::string name() const override { return "codex"; }
  std::string write_flag() const override { return "--sandbox"; }
  std::vector<std::string> build_argv(const CodingRequest& req) const override;
  vtr::Result<std::optional<AgentEvent>> parse_event(const Json& obj) const override;
  // "--sandbox" is also on a read-only command line: writing needs "workspace-write" beside it.
  bool write_flag_used(const std::vector<std::string>& argv) const override;
};

class CursorAdapter final : public CliAdapter {
 public:
  using CliAdapter::CliAdapter;
  std::string name() const override { return "cursor"; }
  std::string write_flag() const override { return "--force"; }
  std::vector<std::string> build_argv(const CodingRequest& req) const override;
  vtr::Result<std::optional<AgentEvent>> parse_event(const Json& obj) const override;
};

class OpenCodeAdapter final : public CliAdapter {
 public:
  using CliAdapter::CliAdapter;
  std::string name() const override { return "opencode"; }
  std::string write_flag() const override { return "run"; }
  std::vector<std::string> build_argv(const CodingRequest& req) const override;
  vtr::Result<std::optional<AgentEvent>> parse_event(const Json& obj) const override;
  // Always live (no CODING_AGENT_LIVE needed); "binary_missing" when opencode is not on PATH.
  vtr::Result<CodingResult> run(const CodingRequest& req) override;
  // The full path of opencode on this process's PATH, else the bare name.
  std::string binary() const;
};

class InhouseAdapter final : public CodingAdapter {
 public:
  std::string name() const override { return "inhouse"; }
  std::string write_flag() const override { return "--write"; }
  std::vector<std::string> build_argv(const CodingRequest& req) const override;
  vtr::Result<std::optional<AgentEvent>> parse_event(const Json& obj) const override;
  // Writes inhouse_change.txt when writing is allowed; starts nothing.
  vtr::Result<CodingResult> run(const CodingRequest& req) override;
};

}  // namespace vtr::coding_agents
