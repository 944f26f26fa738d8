#pragma once
// Plain records the platform's services share: the error family with stable codes and statuses,
// result and verdict values, the string enumerations of the data model, health payloads and the
// replaceable UTC clock.
#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/time/time.hpp"

namespace vtr::core {

// ---- Errors ----------------------------------------------------------------------------------

class VeltraneError : public std::runtime_error {
 public:
  explicit VeltraneError(const std::string& message,
                         nlohmann::ordered_json detail = nlohmann::ordered_json::object(),
                         std::optional<std::string> request_id = std::nullopt);

  virtual std::string_view code() const { return "internal_error"; }
  virtual int http_status() const { return 500; }
  virtual bool retryable() const { return false; }

  const std::string& message() const { return message_; }
  const nlohmann::ordered_json& detail() const { return detail_; }
  const std::optional<std::string>& request_id() const { return request_id_; }

  // {"error": {"code", "message", "detail", "request_id", "retryable"}}
  nlohmann::ordered_json to_dict() const;

 private:
  std::string message_;
  nlohmann::ordered_json detail_;
  std::optional<std::string> request_id_;
};

#define VTR_CORE_ERRORS(X)                                  \
  X(NotFoundError, "not_found", 404, false)                 \
  X(ValidationFailed, "validation_failed", 400, false)      \
  X(ConflictError, "conflict", 409, false)                  \
  X(IllegalTransition, "illegal_transition", 409, false)    \
  X(CharterNotLocked, "charter_not_locked", 409, false)     \
  X(Denied, "denied", 403, false)                           \
  X(ZezidoUnavailable, "zezido_unavailable", 503, true)     \
  X(BudgetExhausted, "budget_exhausted", 429, false)        \
  X(KillSwitchActive, "kill_switch_active", 503, false)     \
  X(JobFailed, "job_failed", 500, true)                     \
  X(TimeoutExceeded, "timeout_exceeded", 504, true)         \
  X(InternalError, "internal_error", 500, false)

#define VTR_CORE_DECLARE_ERROR(Name, Code, Status, Retry)             \
  class Name : public VeltraneError {                                 \
   public:                                                            \
    using VeltraneError::VeltraneError;                               \
    std::string_view code() const override { return Code; }           \
    int http_status() const override { return Status; }               \
    bool retryable() const override { return Retry; }                 \
  };
VTR_CORE_ERRORS(VTR_CORE_DECLARE_ERROR)
#undef VTR_CORE_DECLARE_ERROR

// ---- Results and verdicts --------------------------------------------------------------------
// Apart from vtr::Result: these are the values services hand each other, either an Ok or an Err.

template <class T>
struct Ok {
  T value;
  bool ok() const { return true; }
  const T& unwrap() const { return value; }
};

std::string printable(const std::string& s);
std::string printable(const VeltraneError& e);
std::string printable(const std::exception& e);
template <class T, std::enable_if_t<std::is_arithmetic_v<T>, int> = 0>
std::string printable(T v) {
  return std::to_string(v);
}

template <class E>
struct Err {
  E error;
  bool ok() const { return false; }
  // Always throws std::invalid_argument.
  [[noreturn]] void unwrap() const { throw std::invalid_argument("called unwrap on Err: " + printable(error)); }
};

template <class T, class E>
using Result = std::variant<Ok<T>, Err<E>>;

template <class T, class E>
bool is_ok(const Result<T, E>& r) {
  return r.index() == 0;
}
template <class T, class E>
const T& unwrap(const Result<T, E>& r) {
  if (const auto* ok = std::get_if<0>(&r)) return ok->value;
  std::get<1>(r).unwrap();
}

struct Verdict {
  std::string decision;
  std::string reason;
  bool allowed() const { return decision == "allow" || decision == "proceed"; }
};

// ---- Enumerations ----------------------------------------------------------------------------
// Each list is (member, text) in declaration order; the enum and its texts come from it alone.

#define VTR_ENUM_VentureStage(M_)                                                                  \
  M_(DRAFT, "draft") M_(CLASSIFYING, "classifying") M_(CLARIFYING, "clarifying")                     \
  M_(CHARTER_REVIEW, "charter_review") M_(ORG_PLANNING, "org_planning") M_(FORK_CHOICE, "fork_choice") \
  M_(BUILDING, "building") M_(DEMAND_TESTING, "demand_testing") M_(READINESS_REVIEW, "readiness_review") \
  M_(HOSTING, "hosting") M_(LIVE, "live") M_(PIVOT, "pivot") M_(PAUSED, "paused") M_(ARCHIVED, "archived")
#define VTR_ENUM_GoToMarketOrder(M_) M_(PRODUCT_FIRST, "product_first") M_(MARKET_FIRST, "market_first")
#define VTR_ENUM_AutonomyLevel(M_) M_(L0, "L0") M_(L1, "L1") M_(L2, "L2") M_(L3, "L3") M_(L4, "L4")
#define VTR_ENUM_AgentStatus(M_)                                                                    \
  M_(DRAFT, "draft") M_(QUARANTINED, "quarantined") M_(ACTIVE, "active") M_(PAUSED, "paused")          \
  M_(RETIRED, "retired") M_(FAILED, "failed")
#define VTR_ENUM_SlotCriticality(M_) M_(CRITICAL, "critical") M_(IMPORTANT, "important") M_(NICE, "nice")
#define VTR_ENUM_QuestionKind(M_) M_(GOAL, "goal") M_(INPUT, "input") M_(CONSTRAINT, "constraint")
#define VTR_ENUM_WorkOrderStatus(M_)                                                                \
  M_(PENDING, "pending") M_(DISPATCHED, "dispatched") M_(RUNNING, "running") M_(GATING, "gating")      \
  M_(NEEDS_REWORK, "needs_rework") M_(DONE, "done") M_(FAILED, "failed") M_(TIMED_OUT, "timed_out")    \
  M_(CANCELLED, "cancelled")
#define VTR_ENUM_GateName(M_)                                                                       \
  M_(TYPECHECK, "typecheck") M_(LINT, "lint") M_(UNIT, "unit") M_(INTEGRATION, "integration")          \
  M_(SECURITY, "security") M_(AUTH_ENFORCEMENT, "auth_enforcement") M_(SCAFFOLD_PRESENT, "scaffold_present") \
  M_(LLM_SAFETY, "llm_safety") M_(COMPONENT_BUDGET, "component_budget") M_(BOOT, "boot")             \
  M_(PEER_REVIEW, "peer_review")
#define VTR_ENUM_HumanTaskStatus(M_)                                                                \
  M_(PENDING, "pending") M_(IN_PROGRESS, "in_progress") M_(BLOCKED, "blocked") M_(DONE, "done")        \
  M_(SKIPPED, "skipped") M_(VERIFY_FAILED, "verify_failed")
#define VTR_ENUM_ProposalTier(M_) M_(CONFIG, "config") M_(ORG, "org") M_(CODE, "code") M_(STRATEGY, "strategy")
#define VTR_ENUM_ProposalStatus(M_)                                                                 \
  M_(DRAFT, "draft") M_(SIMULATING, "simulating") M_(SIMULATED, "simulated") M_(VALIDATING, "validating") \
  M_(VALIDATED, "validated") M_(AWAITING_APPROVAL, "awaiting_approval") M_(PROMOTED, "promoted")      \
  M_(REJECTED, "rejected") M_(BLOCKED, "blocked") M_(REGRESSED, "regressed")
#define VTR_ENUM_RiskLevel(M_) M_(LOW, "low") M_(MEDIUM, "medium") M_(HIGH, "high") M_(CRITICAL, "critical")
#define VTR_ENUM_ChannelKind(M_)                                                                    \
  M_(LANDING, "landing") M_(EMAIL, "email") M_(REDDIT, "reddit") M_(X, "x") M_(INSTAGRAM, "instagram") \
  M_(LINKEDIN, "linkedin")
#define VTR_ENUM_JobStatus(M_)                                                                      \
  M_(PENDING, "pending") M_(RUNNING, "running") M_(DONE, "done") M_(FAILED, "failed") M_(POISON, "poison") \
  M_(SCHEDULED, "scheduled") M_(LEASED, "leased") M_(SUCCEEDED, "succeeded") M_(RETRY_WAIT, "retry_wait") \
  M_(FAILED_DEAD, "failed_dead") M_(CANCELLED, "cancelled")
#define VTR_ENUM_ClarificationRoundStatus(M_) M_(OPEN, "open") M_(ANSWERED, "answered") M_(SUPERSEDED, "superseded")
#define VTR_ENUM_ChannelStatus(M_)                                                                  \
  M_(UNCONFIGURED, "unconfigured") M_(PENDING_PREREQS, "pending_prereqs") M_(READY, "ready")          \
  M_(ARMED, "armed") M_(SUSPENDED, "suspended")
#define VTR_ENUM_PostStatus(M_)                                                                     \
  M_(DRAFT, "draft") M_(APPROVED, "approved") M_(SCHEDULED, "scheduled") M_(PUBLISHED, "published")    \
  M_(BLOCKED, "blocked") M_(FAILED, "failed") M_(DRY_RUN, "dry_run")
#define VTR_ENUM_FeedbackTrust(M_) M_(UNTRUSTED, "untrusted") M_(TRUSTED, "trusted") M_(FOUNDER, "founder")
#define VTR_ENUM_SimulationVerdict(M_)                                                              \
  M_(FAVOURABLE, "favourable") M_(NEUTRAL, "neutral") M_(UNFAVOURABLE, "unfavourable")                \
  M_(INSUFFICIENT_DATA, "insufficient_data")
#define VTR_ENUM_PromotionOutcome(M_) M_(HELD, "held") M_(REGRESSED, "regressed") M_(INCONCLUSIVE, "inconclusive")
#define VTR_ENUM_SlotSource(M_)                                                                     \
  M_(INFERRED, "inferred") M_(ANSWERED, "answered") M_(DEFAULT, "default") M_(FOUNDER_OTHER, "founder_other")

#define VTR_CORE_ENUMS(E)                                                                          \
  E(VentureStage) E(GoToMarketOrder) E(AutonomyLevel) E(AgentStatus) E(SlotCriticality)             \
  E(QuestionKind) E(WorkOrderStatus) E(GateName) E(HumanTaskStatus) E(ProposalTier)                \
  E(ProposalStatus) E(RiskLevel) E(ChannelKind) E(JobStatus) E(ClarificationRoundStatus)           \
  E(ChannelStatus) E(PostStatus) E(FeedbackTrust) E(SimulationVerdict) E(PromotionOutcome) E(SlotSource)

template <class E>
struct EnumTexts;  // texts of E's members, in declaration order

#define VTR_ENUM_MEMBER(Member, Text) Member,
#define VTR_ENUM_TEXT(Member, Text) std::string_view(Text),
#define VTR_CORE_DECLARE_ENUM(Name)                                                              \
  enum class Name { VTR_ENUM_##Name(VTR_ENUM_MEMBER) };                                          \
  template <>                                                                                    \
  struct EnumTexts<Name> {                                                                       \
    static constexpr std::string_view name = #Name;                                              \
    static constexpr std::string_view texts[] = {VTR_ENUM_##Name(VTR_ENUM_TEXT)};                \
  };
VTR_CORE_ENUMS(VTR_CORE_DECLARE_ENUM)
#undef VTR_CORE_DECLARE_ENUM
#undef VTR_ENUM_TEXT
#undef VTR_ENUM_MEMBER

template <class E>
constexpr std::string_view to_text(E e) {
  return EnumTexts<E>::texts[static_cast<std::size_t>(e)];
}
// Only the exact texts convert.
template <class E>
constexpr std::optional<E> from_text(std::string_view text) {
  constexpr auto& texts = EnumTexts<E>::texts;
  for (std::size_t i = 0; i < std::size(texts); ++i)
    if (texts[i] == text) return static_cast<E>(i);
  return std::nullopt;
}
template <class E>
std::vector<E> members() {
  std::vector<E> out;
  for (std::size_t i = 0; i < std::size(EnumTexts<E>::texts); ++i) out.push_back(static_cast<E>(i));
  return out;
}
// Members compare equal to their texts.
template <class E, class = decltype(EnumTexts<E>::texts)>
constexpr bool operator==(E e, std::string_view text) {
  return to_text(e) == text;
}

// ---- Health ----------------------------------------------------------------------------------

struct Check {
  std::string name;
  bool ok = false;
  bool hard = false;  // a failing hard check makes the service not ready
  std::string detail;
  nlohmann::ordered_json as_dict() const;
};

nlohmann::ordered_json liveness_payload(std::string_view service);

struct Readiness {
  nlohmann::ordered_json body;
  int status = 200;
};
Readiness readiness_payload(std::string_view service, const std::vector<Check>& checks,
                            std::string_view app_env = "local");

// ---- Clock -----------------------------------------------------------------------------------

// A date-time as read or made: its clock reading and, when it has one, its zone's UTC offset.
struct DateTime {
  vtr::time::SystemTime reading;
  std::optional<int> offset_seconds;

  bool has_zone() const { return offset_seconds.has_value(); }
  // The instant, counting a date-time without a zone as UTC.
  vtr::time::SystemTime instant() const {
    return reading - std::chrono::seconds(offset_seconds.value_or(0));
  }
  std::int64_t unix_seconds() const;  // integer part, also before the epoch
  bool operator==(const DateTime&) const = default;
};

DateTime utc(vtr::time::SystemTime t);
// ISO-8601 text with or without a zone (as SQLite hands stored values back).
vtr::Result<DateTime> parse_datetime(std::string_view text);

using ClockFn = std::function<DateTime()>;

// The installed clock's value, else the system time in UTC. The slot is guarded, so tests may
// swap the clock while other threads read it.
DateTime utcnow();
void set_clock(ClockFn clock = nullptr);
// Nothing stays nothing; no zone gets UTC with the same reading; a zone is converted to UTC.
std::optional<DateTime> as_utc(const std::optional<DateTime>& t);

}  // namespace vtr::core
