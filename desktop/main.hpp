#pragma once
// The program as `main` wires it, so that a test can check the wiring whole.
#include "desktop/shell/parts.hpp"

namespace vtr::desktop {

shell::Parts program();

}  // namespace vtr::desktop
