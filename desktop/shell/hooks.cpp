/*
 * Holds one Hooks, built on first call and shared by callers.
 */
#include "desktop/shell/hooks.hpp"

namespace vtr::shell {

Hooks& hooks() {
  static Hooks h;
  return h;
}

}  // namespace vtr::shell
