/*
 * Builds the version texts from the linked kBuildVersion at each call.
 */
#include "desktop/version/version.hpp"

namespace vtr::version {

std::string current() { return kBuildVersion; }

std::string user_agent() { return std::string("QuorlinDesktop/") + kBuildVersion; }

}  // namespace vtr::version
