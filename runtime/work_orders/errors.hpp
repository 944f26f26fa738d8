#pragma once
// Failures of a work order's steps: a code and one of three kinds. The routes treat the kinds
// alike; the worker tells an uncertain effect apart from the rest.
#include <stdexcept>
#include <string>

namespace vtr::work_orders {

enum class ErrorKind {
  refusal,  // the gateway, the identity or the browser does not allow the step
  invalid,  // a value breaks its rule
  failure,  // an exchange or operation whose result stays unconfirmed
};

class WorkOrderError : public std::runtime_error {
 public:
  WorkOrderError(ErrorKind kind, std::string code) : std::runtime_error(code), kind_(kind), code_(std::move(code)) {}
  ErrorKind kind() const noexcept { return kind_; }
  const std::string& code() const noexcept { return code_; }

 private:
  ErrorKind kind_;
  std::string code_;
};

// An admitted effect whose outcome stays unknown: reported "uncertain" and never tried again.
class EffectUncertain : public WorkOrderError {
 public:
  explicit EffectUncertain(std::string code) : WorkOrderError(ErrorKind::failure, std::move(code)) {}
};

[[noreturn]] inline void refuse(std::string code) { throw WorkOrderError(ErrorKind::refusal, std::move(code)); }
[[noreturn]] inline void invalid(std::string code) { throw WorkOrderError(ErrorKind::invalid, std::move(code)); }
[[noreturn]] inline void fail(std::string code) { throw WorkOrderError(ErrorKind::failure, std::move(code)); }

}  // namespace vtr::work_orders
