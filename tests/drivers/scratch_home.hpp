#pragma once
// One veltrane-desktop's machine below a scratch folder: its home and XDG folders, its data
// folder (`dir`/data), its driver socket (`dir`/driver.sock) and no login shell, so that a
// suite's program reads and writes nothing of the machine it runs on.
#include <filesystem>
#include <string>

#include "common/process/process.hpp"

namespace vtr::test {

inline std::string driver_socket(const std::filesystem::path& dir) { return (dir / "driver.sock").string(); }

inline void make_scratch_home(const std::filesystem::path& dir) {
  for (const char* d : {"home", "run", "config", "share"}) std::filesystem::create_directories(dir / d);
}

// `checkout` is the folder the program takes for its source checkout.
inline vtr::process::Command& in_scratch_home(vtr::process::Command& cmd, const std::filesystem::path& dir,
                                              const std::filesystem::path& checkout) {
  return cmd.set_env("HOME", (dir / "home").string())
      .set_env("XDG_RUNTIME_DIR", (dir / "run").string())
      .set_env("XDG_CONFIG_HOME", (dir / "config").string())
      .set_env("XDG_DATA_HOME", (dir / "share").string())
      .set_env("VELTRANE_DATA_DIR", (dir / "data").string())
      .set_env("VELTRANE_REPO_ROOT", checkout.string())
      .set_env("VELTRANE_DRIVER_SOCKET", driver_socket(dir))
      .set_env("SHELL", "/nonexistent/shell");
}

}  // namespace vtr::test
