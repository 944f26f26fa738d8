#pragma once
// The host checks a desktop-control driver sits behind: authority over the order and session,
// then admission of each effect. It is for a host that drives applications; the bridge's own
// work orders drive only the owned browser, so nothing in the program calls it.
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace vtr::work_orders {

class ComputerUseGate {
 public:
  using Authorize = std::function<nlohmann::json(const std::string& order, const std::string& session,
                                                 const nlohmann::json& arguments)>;
  using AdmitEffect = std::function<nlohmann::json(const std::string& order, const std::string& session,
                                                   const std::string& invocation, const std::string& digest)>;
  using Driver = std::function<nlohmann::json(const nlohmann::json& arguments, const std::string& session)>;

  ComputerUseGate(std::string order_id, std::string session_id, Driver driver, Authorize authorize = {},
                  AdmitEffect admit_effect = {});
  nlohmann::json invoke(const std::string& invocation_id, const nlohmann::json& arguments);

 private:
  std::string order_id_, session_id_;
  Driver driver_;
  Authorize authorize_;
  AdmitEffect admit_effect_;
};

}  // namespace vtr::work_orders
