#pragma once
// The records between the owned browser and the decision service: what was observed, the
// question put to the model, the proposal that comes back, and its freshness test. A proposal
// permits nothing by itself.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/work_orders/errors.hpp"

namespace vtr::work_orders::decision {

inline constexpr std::string_view kModel = "tovik-1.13.0";
inline constexpr std::size_t kMaxRequestBytes = 24000;

struct Control {
  std::string id;
  std::string label;
  std::vector<std::string> operations;
  bool visible = true;
  bool enabled = true;

  nlohmann::ordered_json to_json() const;
  // Strict: no extra field, no conversion between types; an invalid value otherwise.
  static Control from_json(const nlohmann::json& value);
};

struct Observation {
  std::string revision;
  std::string application;
  std::string location;
  std::string goal;
  std::string context;
  std::vector<Control> controls;
  bool permitted = true;
  bool confirmation_pending = false;
  bool prior_effect_uncertain = false;

  // Checks every field rule; the controls' too.
  void validate() const;
  nlohmann::ordered_json to_json() const;
  static Observation from_json(const nlohmann::json& value);
  // SHA-256 of the digest form of to_json().
  std::string digest() const;
};

struct Candidate {
  std::string operation;
  std::optional<std::string> target;
  std::string observation_digest;
  bool requires_outcome_verification = false;

  nlohmann::ordered_json to_json() const;
  // Exactly operation, target, observation_digest and optionally requires_outcome_verification.
  static Candidate from_json(const nlohmann::json& value);
};

// The question body for the model (keys in the model's order).
nlohmann::ordered_json request(const Observation& observation);
// Composes a proposal from the model's answers; `minimum_probability` is any JSON value so
// that a boolean or text is refused rather than converted.
Candidate parse(const nlohmann::json& answers, const Observation& observation,
                const nlohmann::json& minimum_probability = 0.9);
// Throws an invalid value when the candidate does not fit the observation.
void verify_current(const Candidate& candidate, const Observation& observation);

}  // namespace vtr::work_orders::decision
