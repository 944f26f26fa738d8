#pragma once
// The device work order the account suites check: work_order.json is a valid order, and
// work_order.console.json what the console receives for it.
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace vtr::test {

inline std::string order_fixture_text(const std::string& name) {
  std::ifstream in(std::string(VTR_SOURCE_DIR) + "/tests/desktop/account/fixtures/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline nlohmann::json order_fixture() { return nlohmann::json::parse(order_fixture_text("work_order.json")); }

}  // namespace vtr::test
