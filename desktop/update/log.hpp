#pragma once
// The update module writes to the desktop's own log target.
#include <memory>

#include "common/log/log.hpp"
#include "desktop/product/product.hpp"

namespace vtr::update {

inline std::shared_ptr<spdlog::logger> logger() { return log::logger(product::kLogTarget); }

}  // namespace vtr::update
