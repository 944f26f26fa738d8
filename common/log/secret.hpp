#pragma once
// A text that must never reach a log, a message or a dump: every formatting of it prints
// "[redacted]"; only expose() gives the value, for the one place that really sends or stores it.
#include <fmt/format.h>

#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace vtr::log {

inline constexpr std::string_view kRedacted = "[redacted]";

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)) {}

  const std::string& expose() const noexcept { return value_; }
  bool empty() const noexcept { return value_.empty(); }

 private:
  std::string value_;
};

std::ostream& operator<<(std::ostream& out, const Secret&);

}  // namespace vtr::log

template <>
struct fmt::formatter<vtr::log::Secret> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const vtr::log::Secret&, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(vtr::log::kRedacted, ctx);
  }
};
