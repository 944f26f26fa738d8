/*
 * Builds a throwaway folder tree that stands in for a desktop machine, and starts a real Xvfb
 * server for tests that need a display. The tree lives below the scratch root made by the FakeBin
 * member, so it is removed together with that member. env() is the one list of variables that
 * points a program at the tree; apply() copies it into a child command and apply_here() into the
 * calling process. XServer picks a free display number under a file lock, spawns the server and
 * returns only after the server has reported over a pipe.
 */
#include "tests/fakes/macos/fake_machine.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

namespace vtr::fakes {

// root_ is read from bin_, so bin_ has to stay declared before root_ in the class.
FakeMachine::FakeMachine() : root_(bin_.root()) {
  for (const fs::path& d : {home(), data_home(), system_share() / "applications", fs_root()})
    fs::create_directories(d);
}

fs::path FakeMachine::add_app(const std::string& name, bool user) {
  fs::path dir = (user ? data_home() : system_share()) / "applications";
  fs::create_directories(dir);
  std::string file;
  // "Text Editor" becomes text-editor.desktop, while the Name key keeps the original spelling.
  // Names that differ only in case map to the same file.
  for (char c : name) file += (c == ' ' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  fs::path p = dir / (file + ".desktop");
  std::ofstream(p) << "[Desktop Entry]\nType=Application\nName=" << name << "\nExec=/bin/true\n";
  return p;
}

fs::path FakeMachine::add_file(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "";
  return path;
}

std::vector<std::pair<std::string, std::string>> FakeMachine::env() const {
  return {
      {"HOME", home().string()},
      {"XDG_DATA_HOME", data_home().string()},
      {"XDG_DATA_DIRS", system_share().string()},
      {"VELTRANE_DATA_DIR", data().string()},
      {"VELTRANE_TEST_FS_ROOT", fs_root().string()},
      {"VTR_TOOL_DIR", bin_.dir()},
      {"PATH", bin_.dir()},
  };
}

void FakeMachine::apply(process::Command& cmd) const {
  for (const auto& [k, v] : env()) cmd.set_env(k, v);
}

void FakeMachine::apply_here() const {
  for (const auto& [k, v] : env()) ::setenv(k.c_str(), v.c_str(), 1);
}

XServer::XServer(std::vector<std::string> extra_args) {
  auto pipe = process::make_pipe();
  if (!pipe) throw std::runtime_error(pipe.error());
  // The number is chosen under the lock that tests/support/with-display.sh takes, not by Xvfb:
  // an Xvfb in another network namespace would take a number in use and replace its socket file.
  const int lock = ::open("/tmp/vtr-display.lock", O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) throw std::runtime_error("cannot take /tmp/vtr-display.lock");
  // Closing the descriptor releases the lock on return and on each throw below. It is held until
  // the server has reported, so the next caller already sees this number as taken.
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }
  } unlock{lock};
  int number = 0;
  while (fs::exists("/tmp/.X11-unix/X" + std::to_string(number)) ||
         fs::exists("/tmp/.X" + std::to_string(number) + "-lock"))
    ++number;
  std::vector<std::string> args = {":" + std::to_string(number), "-displayfd", "3", "-nolisten", "tcp",
                                   "-screen", "0", "640x480x24"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  process::Command cmd("/usr/bin/Xvfb", args);
  cmd.set_stdin(process::Stdio::null).set_stdout(process::Stdio::null).set_stderr(process::Stdio::null);
  cmd.map_fd(pipe->write.get(), 3).new_process_group();
  auto child = process::spawn(cmd);
  if (!child) throw std::runtime_error(child.error());
  child_ = std::move(*child);
  // Without the parent's write end, a server that dies early ends the pipe and read() returns 0
  // instead of the poll waiting out its 30 seconds.
  pipe->write.reset();
  // The server writes its display number once it accepts connections.
  std::string got;
  pollfd p{pipe->read.get(), POLLIN, 0};
  while (got.find('\n') == std::string::npos && ::poll(&p, 1, 30000) > 0) {
    char buf[32];
    ssize_t n = ::read(pipe->read.get(), buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  if (got.find('\n') == std::string::npos) throw std::runtime_error("Xvfb did not report a display");
  display_ = ":" + got.substr(0, got.find('\n'));
}

XServer::~XServer() { process::terminate_group(child_); }

}  // namespace vtr::fakes
