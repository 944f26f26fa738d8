#pragma once
// Fake outside tools for tests: executables written into a per-test bin folder that log each
// call as one JSON line and answer from a scripted state file (see fake_tool.py for the keys).
#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vtr::fakes {

class FakeBin {
 public:
  FakeBin();  // a fresh scratch folder with an empty bin folder in it
  ~FakeBin();  // removes the folder; processes still running are left alone
  FakeBin(const FakeBin&) = delete;
  FakeBin& operator=(const FakeBin&) = delete;

  // Writes the executable `name` into the bin folder with its state; returns its full path.
  std::string add(const std::string& name, const nlohmann::json& state = nlohmann::json::object());
  // Replaces the state of an added fake; later calls answer from it.
  void set_state(const std::string& name, const nlohmann::json& state);

  // Every logged call of `name`, oldest first (argv, cwd, pid, ppid, pgid, sid, stdin_tty, env,
  // stdin). argv[0] is the fake's full path.
  std::vector<nlohmann::json> calls(const std::string& name) const;

  const std::string& root() const { return root_; }  // scratch folder
  const std::string& dir() const { return bin_; }    // the bin folder
  // The bin folder followed by `rest`, ready for a PATH variable.
  std::string path_first(std::string_view rest = "/usr/bin:/bin") const;
  // A path inside the scratch folder (for pid files, folders, outputs).
  std::string file(const std::string& name) const;
  std::string state_path(const std::string& name) const;
  std::string log_path(const std::string& name) const;

 private:
  std::string root_, bin_;
};

// The pid written into `path` by a fake's grandchild, or -1 when none appears in time.
pid_t wait_for_pid_file(const std::string& path,
                        std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
// True while the process exists and is not a zombie.
bool process_running(pid_t pid);
// Polls until the process runs no more; false when it still runs after `limit`.
bool wait_until_gone(pid_t pid, std::chrono::milliseconds limit = std::chrono::milliseconds(3000));

}  // namespace vtr::fakes
