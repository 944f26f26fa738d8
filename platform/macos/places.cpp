/*
 * Maps absolute system paths to the paths to open, and supplies the home folder.
 */
#include <cstdlib>
#include <vector>

#include "platform/macos/macos.hpp"

namespace vtr::macos {

fs::path place(std::string_view absolute) {
#ifdef VELTRANE_TEST_HOOKS
  // The leading slash is dropped first, since joining an absolute path would discard the root.
  if (const char* root = std::getenv("VELTRANE_TEST_FS_ROOT"); root && *root)
    return fs::path(root) / fs::path(absolute).relative_path();
#endif
  return fs::path(absolute);
}

fs::path home_or_root() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return "/";
  return home;
}

}  // namespace vtr::macos
