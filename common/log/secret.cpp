/*
 * Streams the fixed placeholder; the Secret argument is never read.
 */
#include "common/log/secret.hpp"

namespace vtr::log {

std::ostream& operator<<(std::ostream& out, const Secret&) { return out << kRedacted; }

}  // namespace vtr::log
