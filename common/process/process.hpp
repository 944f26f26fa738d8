#pragma once
// Child processes: building a command, starting it without a shell, waiting for it and
// stopping it together with everything it started.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result/result.hpp"

namespace vtr::process {

using Clock = std::chrono::steady_clock;

// vtr::text::os_error_text: "<description> (os error N)".
std::string os_error_text(int errnum);

// An owned file descriptor; closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }
  int release() noexcept;
  void reset(int fd = -1) noexcept;
  vtr::Result<Fd> dup() const;  // close-on-exec copy

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

// Descriptors of this process are opened close-on-exec; only what a Command maps reaches a child.
vtr::Result<Pipe> make_pipe();
vtr::Result<Fd> open_cloexec(const std::string& path, int flags, mode_t mode = 0644);
// Writes all of `data`, retrying on EINTR and short writes.
vtr::Status write_all(int fd, std::string_view data);

// SIGPIPE ignored (a closed pipe is an EPIPE error, not a death), SIGCHLD at its default so
// that exited children stay waitable, descriptors inherited from the launcher marked
// close-on-exec. Called once at the start of each program.
void install_process_policy();

enum class Stdio { inherit, null, pipe, fd };

class Command {
 public:
  explicit Command(std::string program, std::vector<std::string> args = {});

  Command& arg(std::string a);
  Command& args(const std::vector<std::string>& as);

  // The environment starts as this process's own (read when the child starts) unless cleared;
  // edits apply in call order. clear_env() also drops the edits made before it.
  Command& clear_env();
  Command& set_env(std::string name, std::string value);
  Command& unset_env(std::string name);

  Command& cwd(std::string dir);

  Command& set_stdin(Stdio s);
  Command& set_stdout(Stdio s);
  Command& set_stderr(Stdio s);
  // Borrowed descriptors: the caller keeps ownership and may close them after spawn().
  Command& set_stdin(int fd);
  Command& set_stdout(int fd);
  Command& set_stderr(int fd);

  // Leader of a new session (and so of a new process group whose id is its pid).
  Command& new_session(bool on = true);
  // Leader of a new process group within this session.
  Command& new_process_group(bool on = true);

  // The child sees the borrowed `parent_fd` as `child_fd` (>= 3). Close-on-exec on the parent's
  // side does not matter: the mapped copy is always inherited.
  Command& map_fd(int parent_fd, int child_fd);

  // Folder list used to find a program without "/" instead of the child's own PATH.
  Command& search_path(std::string path_list);

  // Opens this terminal device as stdin, stdout and stderr after the new session is made, so
  // that it becomes the child's controlling terminal. Implies new_session.
  Command& controlling_terminal(std::string tty_path);

  const std::string& program() const { return program_; }
  const std::vector<std::string>& arguments() const { return args_; }
  const std::optional<std::string>& working_dir() const { return cwd_; }
  bool makes_new_group() const { return new_session_ || new_group_; }

  // The exact environment the child gets, in order.
  std::vector<std::pair<std::string, std::string>> environment() const;
  // The value the child's environment will hold for `name`, if any.
  std::optional<std::string> env_value(std::string_view name) const;

 private:
  friend class Spawner;
  struct StdioChoice {
    Stdio kind = Stdio::inherit;
    int fd = -1;
  };

  std::string program_;
  std::vector<std::string> args_;
  bool env_cleared_ = false;
  std::vector<std::pair<std::string, std::optional<std::string>>> env_edits_;
  std::optional<std::string> cwd_;
  StdioChoice stdio_[3];
  bool new_session_ = false;
  bool new_group_ = false;
  std::vector<std::pair<int, int>> fd_map_;
  std::optional<std::string> search_path_;
  std::optional<std::string> tty_;
  std::optional<std::string> tool_;

  friend Command tool_command(const std::string& name, std::string_view fallback, std::vector<std::string> args);
};

struct ExitStatus {
  std::optional<int> code;    // normal exit
  std::optional<int> signal;  // ended by this signal

  bool success() const { return code && *code == 0; }
  bool exited() const { return code.has_value(); }
  // The exit code, or the negative signal number for a child ended by a signal.
  int code_or_negative_signal() const { return code ? *code : -signal.value_or(0); }
  static ExitStatus from_wait_status(int status);
  bool operator==(const ExitStatus&) const = default;
};

std::string describe(const ExitStatus& s);  // "exit status 3" / "signal 9"

// A started child. Safe to use from several threads at once (one may wait while another
// signals). Once the child is reaped its status is kept and its pid is never signalled again.
// Destruction closes the pipe ends still held but neither kills nor reaps the child.
class Child {
 public:
  Child() = default;

  pid_t pid() const;
  bool leads_group() const;  // started with its own process group (pgid == pid)

  // The status if the child has exited (reaping it), nothing while it runs.
  vtr::Result<std::optional<ExitStatus>> try_wait();
  vtr::Result<ExitStatus> wait();
  // Polls until the child exits or `deadline` passes (nothing then).
  vtr::Result<std::optional<ExitStatus>> wait_for(Clock::time_point deadline,
                                                   Clock::duration poll = std::chrono::milliseconds(20));
  // True once the child has exited, without reaping it (its pid and group stay reserved).
  vtr::Result<bool> has_exited();
  std::optional<ExitStatus> cached_status() const;

  // Signals to a reaped child fail with ESRCH's text and send nothing.
  vtr::Status signal(int sig);
  vtr::Status signal_group(int sig);  // to the process group whose id is the child's pid
  // SIGKILL to the child alone; succeeds without sending when it was already reaped.
  vtr::Status kill();

  // Parent ends of the Stdio::pipe streams, invalid when not piped or already taken.
  Fd& stdin_pipe() { return stdin_; }
  Fd& stdout_pipe() { return stdout_; }
  Fd& stderr_pipe() { return stderr_; }
  Fd take_stdin() { return std::move(stdin_); }
  Fd take_stdout() { return std::move(stdout_); }
  Fd take_stderr() { return std::move(stderr_); }

 private:
  friend class Spawner;
  struct State;
  std::shared_ptr<State> st_;
  Fd stdin_, stdout_, stderr_;
};

// Starts the command with posix_spawn. A program that cannot be executed fails here with the
// system error text; a tool_command whose program is not there at all fails with
// "<tool> is not installed: <system error text>", so that the user learns what is missing.
vtr::Result<Child> spawn(const Command& cmd);

// Leaves the child running on its own; a background thread reaps it when it ends, so a program
// that is started and not waited for never lingers as a zombie.
void detach(Child child);

struct TerminateOptions {
  Clock::duration grace = std::chrono::seconds(2);
  Clock::duration poll = std::chrono::milliseconds(20);
};

// Stops an owned child: when it leads its process group, SIGTERM to the group, up to `grace`
// for the child to exit (checked at once, then every `poll`), SIGKILL to the group whether or
// not it exited; then SIGKILL to the child itself and reap it. Errors are ignored; returns the
// status when the child could be reaped.
std::optional<ExitStatus> terminate_group(Child& child, const TerminateOptions& opts = {});

struct Captured {
  ExitStatus status;
  std::string out;
  std::string err;
  bool timed_out = false;
};

struct CaptureOptions {
  std::optional<Clock::duration> timeout;  // none: wait as long as it takes
  Clock::duration poll = std::chrono::milliseconds(20);
};

// Runs the command with stdout and stderr captured (both drained together, so neither can fill
// and block the child). A piped stdin is closed at once. When the time-out passes the child is
// killed (its group too when it has one of its own), reaped, and `timed_out` is set.
vtr::Result<Captured> run_capture(const Command& cmd, const CaptureOptions& opts = {});
vtr::Result<Captured> run_capture(const Command& cmd, std::optional<Clock::duration> timeout,
                                  Clock::duration poll = std::chrono::milliseconds(20));

// First folder of the ":"-separated `path_list` holding `name` as an existing regular file;
// execute permission is not tested. Without a list this process's PATH is used (unset: nothing).
std::optional<std::string> which_in_path(std::string_view name,
                                         std::optional<std::string_view> path_list = std::nullopt);
// As which_in_path, but only a regular file that this process may execute counts.
std::optional<std::string> find_executable(std::string_view name,
                                           std::optional<std::string_view> path_list = std::nullopt);

// Where outside tools are found. Tests put fakes first: an entry set here wins; with test
// hooks built in, a file `name` in the folder named by VTR_TOOL_DIR comes next.
class ToolPaths {
 public:
  static ToolPaths& global();

  void set(std::string name, std::string path);
  void remove(const std::string& name);
  void clear();
  std::optional<std::string> override_for(const std::string& name) const;
  // The override, else `fallback` (a path, or a bare name for a PATH lookup at spawn).
  std::string resolve(const std::string& name, std::string_view fallback) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> overrides_;
};

// ToolPaths::global().resolve(name, fallback).
std::string tool_path(const std::string& name, std::string_view fallback);

// The outside tool `name`, run from tool_path(name, fallback); see spawn for its start failure.
Command tool_command(const std::string& name, std::string_view fallback, std::vector<std::string> args = {});

}  // namespace vtr::process
