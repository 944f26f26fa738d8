#pragma once
// Adapters that hand a coding task to an agent running elsewhere: vendors' cloud endpoints, the
// in-house builder service, and seams for the vendor SDK, the credit gate and the Dorv client,
// none of which this program contains (their adapters then answer as unavailable).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/coding_agents/protocol.hpp"

namespace vtr::coding_agents {

// The record-only command line and message events shared by the cloud family.
class CloudAdapter : public CodingAdapter {
 public:
  vtr::Result<std::optional<AgentEvent>> parse_event(const Json& obj) const override;
};

class ClaudeRoutineAdapter final : public CloudAdapter {
 public:
  std::string name() const override { return "claude_routine"; }
  std::string write_flag() const override { return "--dangerously-skip-permissions"; }
  std::vector<std::string> build_argv(const CodingRequest& req) const override;
  vtr::Result<CodingResult> run(const CodingRequest& req) override;
};

class CodexCloudAdapter final : public CloudAdapter {
 public:
  std::string name() const override { return "codex_cloud"; }
  std::string write_flag() const override { return "--sandbox"; }
  std::vector<std::string> build_argv(const CodingRequest& req) const override;
  vtr::Result<CodingResult> run(const CodingRequest& req) override;
};

// ---- The vendor's agent SDK ------------------------------------------------------------------

struct CursorCallOptions {
  std::string api_key;
  std::string model;
  std::optional<Json> cloud_repos;       // [{"url", "branch"}] when placed in the cloud
  std::optional<std::string> local_cwd;  // when placed locally
};

struct CursorAnswer {
  std::optional<std::string> status;  // none: no status, or null (both count as success)
  bool status_given = false;          // false: the answer had no status ("finished")
  std::optional<std::string> id;
  std::optional<std::string> result;
};

class CursorSdk {
 public:
  virtual ~CursorSdk() = default;
  virtual bool offers_agent() const = 0;
  virtual bool offers_prompt() const = 0;
  virtual bool offers_cloud_options() const = 0;
  virtual bool offers_local_options() const = 0;
  // Whether cloud options can be built from these repositories.
  virtual bool accepts_cloud_options(const Json& repos) const = 0;
  // Blocks until the agent answers.
  virtual vtr::Result<CursorAnswer> prompt(const std::string& prompt, const CursorCallOptions& options) = 0;
};

class CursorCloudAdapter final : public CloudAdapter {
 public:
  explicit CursorCloudAdapter(std::shared_ptr<CursorSdk> sdk = nullptr) : sdk_(std::move(sdk)) {}
  std::string name() const override { return "cursor_cloud"; }
  std::string write_flag() const override { return "--force"; }
  std::vector<std::string> build_argv(const CodingRequest& req) const override;
  vtr::Result<CodingResult> run(const CodingRequest& req) override;

 private:
  std::shared_ptr<CursorSdk> sdk_;
};

// ---- The credit gate -------------------------------------------------------------------------

struct ChargeRequest {
  std::optional<std::string> workspace_id;
  std::string purpose;
  std::int64_t estimate_micro = 0;
  std::optional<std::string> model;
  std::string provider;
};

struct GateFailure {
  enum class Kind { insufficient_credits, credits_unavailable, other } kind = Kind::other;
  std::string name;  // the kind's name, for "infra:" errors
};

class CreditMeter {
 public:
  virtual ~CreditMeter() = default;
  virtual void record(std::int64_t prompt_tokens, std::int64_t completion_tokens) = 0;
  virtual void record_micro(std::int64_t micro) = 0;
};

class CreditGate {
 public:
  virtual ~CreditGate() = default;
  // Opens a charge for the duration of `body`.
  virtual vtr::Result<void, GateFailure> charge(const ChargeRequest& request,
                                                const std::function<vtr::Result<void, GateFailure>(CreditMeter&)>& body) = 0;
};

class OpenHandsBuilderAdapter final : public CodingAdapter {
 public:
  explicit OpenHandsBuilderAdapter(std::shared_ptr<CreditGate> gate = nullptr) : gate_(std::move(gate)) {}
  std::string name() const override { return "openhands_builder"; }
  std::string write_flag() const override { return "--write"; }
  std::vector<std::string> build_argv(const CodingRequest& req) const override;
  vtr::Result<std::optional<AgentEvent>> parse_event(const Json& obj) const override;
  vtr::Result<CodingResult> run(const CodingRequest& req) override;

  struct Posted {
    CodingResult result;
    std::optional<Json> prompt_tokens;
    std::optional<Json> completion_tokens;
  };
  // One call of the service. Its error is a failure that has no result code: `kind` names it.
  struct PostError {
    std::string kind;
    std::string message;
  };
  std::string _url() const;
  std::vector<std::pair<std::string, std::string>> _headers() const;
  std::int64_t _estimate_micro() const;
  vtr::Result<Posted, PostError> _post(const CodingRequest& req) const;

 private:
  std::shared_ptr<CreditGate> gate_;
};

// ---- The Dorv harness ------------------------------------------------------------------------

struct DorvScope {
  std::string kind, thread_ref, channel_ref, channel_name;
};

struct DorvTurn {
  std::string status;
  std::optional<std::string> run_id, reply, reason;
};

class DorvClient {
 public:
  virtual ~DorvClient() = default;
  virtual std::int64_t dorv_build_turn_timeout_s() const = 0;
  virtual vtr::Result<DorvTurn> run_turn(const DorvScope& scope, const std::string& text,
                                         const std::string& idempotency_key, std::int64_t timeout_s,
                                         bool read_only) = 0;
};

inline constexpr std::string_view kNoDorvClient = "this program contains no Dorv client";

class DorvAdapter final : public CodingAdapter {
 public:
  explicit DorvAdapter(std::shared_ptr<DorvClient> client = nullptr, std::string load_failure = std::string(kNoDorvClient))
      : client_(std::move(client)), load_failure_(std::move(load_failure)) {}
  std::string name() const override { return "dorv"; }
  std::string write_flag() const override { return "--write"; }
  std::vector<std::string> build_argv(const CodingRequest& req) const override;
  vtr::Result<std::optional<AgentEvent>> parse_event(const Json& obj) const override;
  vtr::Result<CodingResult> run(const CodingRequest& req) override;

 private:
  std::shared_ptr<DorvClient> client_;
  std::string load_failure_;
};

// 32-bit FNV-1a, the prompt's hash in the Dorv idempotency key.
std::uint32_t fnv1a_32(std::string_view bytes);

}  // namespace vtr::coding_agents
