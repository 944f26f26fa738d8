#pragma once
// A scratch machine for the workstation code, and a real X server for the trust probe.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/process/process.hpp"
#include "tests/fakes/tools/fake_tools.hpp"

namespace vtr::fakes {

namespace fs = std::filesystem;

// Folders a program sees as its home, its data folder, the desktop-entry folders (system and
// user) and the root of the system's fixed places; fake tools in bin() come first on PATH and
// on the tool paths (gio, wmctrl), nothing of the real machine's PATH is left.
class FakeMachine {
 public:
  FakeMachine();

  FakeBin& bin() { return bin_; }
  fs::path home() const { return root_ / "home"; }
  fs::path data() const { return root_ / "data"; }
  fs::path data_home() const { return root_ / "share"; }     // XDG_DATA_HOME
  fs::path system_share() const { return root_ / "system"; }  // XDG_DATA_DIRS
  fs::path fs_root() const { return root_ / "root"; }         // the fixed places' root
  // A fixed place ("/Applications/...") as the program under test resolves it.
  fs::path place(const std::string& absolute) const { return fs_root() / fs::path(absolute).relative_path(); }

  // A desktop entry with this Name, in the system folder or the user's; its path.
  fs::path add_app(const std::string& name, bool user = false);
  // An empty regular file, parents made; its path.
  fs::path add_file(const fs::path& path);

  // The environment for a program that should see only this machine.
  std::vector<std::pair<std::string, std::string>> env() const;
  void apply(process::Command& cmd) const;
  // The same, into this process (tests that call the modules directly; before any thread).
  void apply_here() const;

 private:
  FakeBin bin_;
  fs::path root_;
};

// A real X server (Xvfb) on a display of its own choosing, stopped at destruction.
class XServer {
 public:
  explicit XServer(std::vector<std::string> extra_args = {});
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  const std::string& display() const { return display_; }  // ":N"; empty when it did not start

 private:
  process::Child child_;
  std::string display_;
};

}  // namespace vtr::fakes
