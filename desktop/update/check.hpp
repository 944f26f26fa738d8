#pragma once
// The update check and its two callers (the launch check and the page command), and the
// deferral of an optional update.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/result/result.hpp"
#include "common/time/time.hpp"
#include "desktop/update/controller.hpp"
#include "platform/updater/updater.hpp"

namespace vtr::update {

inline constexpr const char* kChannelConfigInvalid = "Update channel configuration is invalid.";
inline constexpr const char* kCheckerUnavailable = "Update checker could not start.";
inline constexpr const char* kRequiredUpdate = "This update is required and cannot be deferred.";
inline constexpr std::chrono::seconds kManifestTimeout{12};
inline constexpr std::chrono::seconds kDownloadTimeout{180};

using ChannelFactory =
    std::function<vtr::Result<std::shared_ptr<updater::Channel>, updater::BuildError>(updater::Config)>;

// Everything a check or an installation reads from outside the controller.
struct Environment {
  std::string version;
  std::string endpoint;
  std::string public_key;
  std::filesystem::path data_dir;
  ChannelFactory make_channel;
  const time::Clock* clock = &time::real_clock();
};

// The program's own: its version, the configured endpoint and key, the data folder, the real
// updater.
Environment program_environment();

vtr::Result<UpdateCheckResult> run_update_check(Controller& controller, const Environment& env);

// The deferral rule: refused while the kept candidate is required.
vtr::Status defer_update(Controller& controller);

}  // namespace vtr::update
