#pragma once
// Picks a coding adapter by name. Under VELTRANE_ENV "cloud" the bring-your-own command-line
// agents are refused before the lookup.
#include <memory>
#include <string>
#include <string_view>

#include "common/result/result.hpp"
#include "runtime/coding_agents/protocol.hpp"

namespace vtr::coding_agents {

struct LoadError {
  enum class Kind { unknown_name, cloud_guard } kind = Kind::unknown_name;
  std::string name;
  std::string message;
};

// A new adapter without recorded events and without the outside parts this program lacks.
vtr::Result<std::unique_ptr<CodingAdapter>, LoadError> load_adapter(std::string_view name);

}  // namespace vtr::coding_agents
