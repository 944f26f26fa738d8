#pragma once
// The code of the work-order failure a call raises, "" when it returns.
#include <functional>
#include <string>

#include "runtime/work_orders/errors.hpp"

namespace work_orders_test {

inline std::string code_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const vtr::work_orders::EffectUncertain& e) {
    return "uncertain:" + e.code();
  } catch (const vtr::work_orders::WorkOrderError& e) {
    return e.code();
  }
  return "";
}

}  // namespace work_orders_test
