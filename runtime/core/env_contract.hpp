#pragma once
// The fail-closed check of a service's configuration at start: every violation is listed by
// variable and kind of problem, never by value; staging and production refuse to start, local
// warns once per process and goes on.
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vtr::core {

using EnvMap = std::map<std::string, std::string, std::less<>>;

inline constexpr std::string_view APP_ENV_VALUES[] = {"local", "staging", "production"};
inline constexpr std::string_view APP_ROLE_VALUES[] = {"api", "worker"};
inline constexpr std::string_view DEFAULT_APP_ENV = "local";
inline constexpr std::string_view DEFAULT_APP_ROLE = "api";

enum class Requirement { ALL, OUTSIDE_LOCAL, OPTIONAL };
std::string_view requirement_text(Requirement r);  // "required_all", ...

enum class Problem { MISSING, TOO_SHORT, STILL_AT_DEFAULT, NOT_ENABLED, SQLITE, INVALID };
std::string_view problem_text(Problem p);  // the text messages show

struct Violation {
  std::string name;
  Problem problem = Problem::MISSING;
  Requirement requirement = Requirement::OUTSIDE_LOCAL;
  std::string line() const;  // "NAME: problem"
  bool operator==(const Violation&) const = default;
};

// The published table of every variable of the contract and its class; the checks do not read it.
const std::vector<std::pair<std::string_view, Requirement>>& classification();

std::string format_violations(std::string_view app_env, const std::vector<Violation>& violations, bool fatal);

class EnvContractError : public std::runtime_error {
 public:
  EnvContractError(std::string app_env, std::vector<Violation> violations);
  const std::string& app_env() const { return app_env_; }
  const std::vector<Violation>& violations() const { return violations_; }

 private:
  std::string app_env_;
  std::vector<Violation> violations_;
};

// Every operation reads `env` when given, else the process environment; values are trimmed and an
// absent variable reads as empty.

// Throws std::invalid_argument "Unknown service environment contract" for a service other than
// "core", "gateway" or "zezido".
std::vector<Violation> collect_violations(const std::optional<EnvMap>& env = std::nullopt,
                                          std::optional<std::string_view> service = std::nullopt);
// The local violations (logged once per process as a warning), or EnvContractError.
std::vector<Violation> ensure_boot_env(const std::optional<EnvMap>& env = std::nullopt,
                                       std::optional<std::string_view> service = std::nullopt);
std::string parse_app_env(const std::optional<EnvMap>& env = std::nullopt);
bool cookies_secure(const std::optional<EnvMap>& env = std::nullopt);
// A value that is absent, empty or neither truthy nor falsey gives the default.
bool coerce_bool(const std::optional<std::string>& value, bool fallback = false);
bool coerce_bool(bool value, bool fallback = false);
void reset_env_contract_state();

}  // namespace vtr::core
