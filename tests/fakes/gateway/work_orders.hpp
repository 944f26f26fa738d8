#pragma once
// The gateway's device work-order endpoints, scripted: one order, its claim, authority,
// browser decisions (scripted per call, observation digests recomputed by python3),
// admissions and receipts. Requests stay recorded by the fake gateway's server.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fakes/gateway/fake_gateway.hpp"

namespace vtr::fakes {

// SHA-256 hex of json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=True),
// computed by python3.
std::string python_form_digest(const nlohmann::json& value);

class FakeWorkOrders {
 public:
  // Decides on the n-th decision request (from 0) of an observation: a candidate without
  // "observation_digest" gets the observation's.
  using Decide = std::function<nlohmann::json(const nlohmann::json& observation, int n)>;
  // A reply in place of the scripted one for a path below the order, or nothing.
  using Override = std::function<std::optional<Reply>(const RecordedRequest&, const std::string& sub)>;

  FakeWorkOrders(FakeGateway& gateway, nlohmann::json order);

  static std::string base_path(const std::string& venture, const std::string& order);
  nlohmann::json order() const;
  void set_order(nlohmann::json order);
  void on_decision(Decide decide);
  void override_with(Override o);
  void set_execution_id(std::string id);
  // Requests below the order's path, as (method, sub-path, body) in arrival order.
  struct Call {
    std::string method, sub;
    nlohmann::json body;
  };
  std::vector<Call> calls() const;

 private:
  Reply answer(const RecordedRequest& request);

  mutable std::mutex mu_;
  nlohmann::json order_;
  std::string execution_id_ = "dex_1";
  Decide decide_;
  Override override_;
  int decisions_ = 0;
  std::vector<Call> calls_;
};

}  // namespace vtr::fakes
