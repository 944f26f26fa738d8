/*
 * Starts child processes with posix_spawn, then waits for them, signals them and captures their
 * output. A Command only collects settings; Spawner::spawn turns them into a program path, an
 * environment, descriptor actions and attributes, and returns a Child with the parent's pipe ends
 * and a shared State. The mutex in State covers both reaping and signalling, so a signal goes out
 * only while the pid still belongs to the child. terminate_group and run_capture are built on
 * those Child calls, and ToolPaths supplies the program paths for tool_command.
 */
#include "common/process/process.hpp"

#include "common/text/text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace vtr::process {

std::string os_error_text(int errnum) { return vtr::text::os_error_text(errnum); }

namespace {

vtr::Err<std::string> os_err(int errnum) { return vtr::err(os_error_text(errnum)); }
vtr::Err<std::string> last_os_err() { return os_err(errno); }

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool is_regular_file(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a link to a regular file passes.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string join_path(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

// Returns the first candidate that passes accept, in list order. An empty entry gives the bare
// name, which means the current folder: "git" in "/usr/bin::/bin" is tried as "/usr/bin/git",
// "git", "/bin/git". Without a list PATH is used, and an unset or non-UTF-8 PATH finds nothing.
template <class Pred>
std::optional<std::string> search_list(std::string_view name, std::optional<std::string_view> list,
                                       Pred accept) {
  // Holds the text that list views when it comes from PATH, so it must live as long as the loop.
  std::string own;
  if (!list) {
    const char* p = std::getenv("PATH");
    if (!p || !vtr::text::is_valid_utf8(p)) return std::nullopt;
    own = p;
    list = own;
  }
  std::string_view rest = *list;
  while (true) {
    size_t colon = rest.find(':');
    std::string candidate = join_path(rest.substr(0, colon), name);
    if (accept(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// Empty on failure, which makes absolute() return its path unchanged. The buffer doubles for as
// long as getcwd finds it too small, then is cut at the terminating NUL.
std::string current_dir() {
  std::string buf(256, '\0');
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return {};
    buf.resize(buf.size() * 2);
  }
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

// Relative paths are meant from this process's folder, also when the child gets another one.
std::string absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  std::string here = current_dir();
  if (here.empty()) return path;
  return join_path(here, path);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Descriptors

Fd& Fd::operator=(Fd&& o) noexcept {
  // o gives up its number before this object takes it, so the two never hold the same descriptor.
  if (this != &o) reset(o.release());
  return *this;
}

int Fd::release() noexcept {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void Fd::reset(int fd) noexcept {
  // Resetting to the number already held must not close it, or the object would keep a dead
  // descriptor.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

vtr::Result<Fd> Fd::dup() const {
  // A plain dup would clear close-on-exec on the copy and let it pass into children.
  int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return last_os_err();
  return Fd(fd);
}

vtr::Result<Pipe> make_pipe() {
  int fds[2];
  // The flag is set as the pipe is created; setting it afterwards would leave a gap in which
  // another thread's spawn could inherit both ends.
  if (::pipe2(fds, O_CLOEXEC) != 0) return last_os_err();
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

vtr::Result<Fd> open_cloexec(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_os_err();
  return Fd(fd);
}

// write may accept only part of the data, so the loop goes on with the rest. When it returns an
// error, some bytes may already have been written.
vtr::Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_err();
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// With SIGPIPE ignored, writing to a pipe nobody reads fails with EPIPE instead of ending the
// process. SIGCHLD goes back to default because an inherited ignore would make the kernel discard
// exit statuses, and the waits below would fail with ECHILD.
void install_process_policy() {
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &sa, nullptr);
  sa.sa_handler = SIG_DFL;
  ::sigaction(SIGCHLD, &sa, nullptr);

#ifdef CLOSE_RANGE_CLOEXEC
  // Marks everything from 3 up in one call. If the kernel refuses it, the walk over /proc/self/fd
  // below does the same one descriptor at a time.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return;
  int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    // "." and ".." convert to 0 and so are skipped along with the standard streams.
    int fd = std::atoi(e->d_name);
    if (fd > 2 && fd != own) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  }
  ::closedir(d);
}

// ---------------------------------------------------------------------------------------------
// Command

Command::Command(std::string program, std::vector<std::string> args)
    : program_(std::move(program)), args_(std::move(args)) {}

Command& Command::arg(std::string a) {
  args_.push_back(std::move(a));
  return *this;
}

Command& Command::args(const std::vector<std::string>& as) {
  args_.insert(args_.end(), as.begin(), as.end());
  return *this;
}

// Also drops the edits made so far, so set_env calls meant to survive must come after this one.
Command& Command::clear_env() {
  env_cleared_ = true;
  env_edits_.clear();
  return *this;
}

// Edits are kept in call order and replayed by environment(), so the last one for a name wins; an
// edit without a value is a removal.
Command& Command::set_env(std::string name, std::string value) {
  env_edits_.emplace_back(std::move(name), std::move(value));
  return *this;
}

Command& Command::unset_env(std::string name) {
  env_edits_.emplace_back(std::move(name), std::nullopt);
  return *this;
}

Command& Command::cwd(std::string dir) {
  cwd_ = std::move(dir);
  return *this;
}

Command& Command::set_stdin(Stdio s) {
  stdio_[0] = {s, -1};
  return *this;
}
Command& Command::set_stdout(Stdio s) {
  stdio_[1] = {s, -1};
  return *this;
}
Command& Command::set_stderr(Stdio s) {
  stdio_[2] = {s, -1};
  return *this;
}
// Only the number is stored. spawn copies the descriptor, so it must still be open at that point.
Command& Command::set_stdin(int fd) {
  stdio_[0] = {Stdio::fd, fd};
  return *this;
}
Command& Command::set_stdout(int fd) {
  stdio_[1] = {Stdio::fd, fd};
  return *this;
}
Command& Command::set_stderr(int fd) {
  stdio_[2] = {Stdio::fd, fd};
  return *this;
}

Command& Command::new_session(bool on) {
  new_session_ = on;
  return *this;
}

Command& Command::new_process_group(bool on) {
  new_group_ = on;
  return *this;
}

// A child number has one source: map_fd(7, 3) followed by map_fd(9, 3) leaves only 9 to 3. The
// numbers themselves are checked in spawn, which refuses child numbers below 3.
Command& Command::map_fd(int parent_fd, int child_fd) {
  std::erase_if(fd_map_, [&](const auto& m) { return m.second == child_fd; });
  fd_map_.emplace_back(parent_fd, child_fd);
  return *this;
}

Command& Command::search_path(std::string path_list) {
  search_path_ = std::move(path_list);
  return *this;
}

Command& Command::controlling_terminal(std::string tty_path) {
  tty_ = std::move(tty_path);
  // Only a session leader can acquire a controlling terminal by opening it, so the child needs its
  // own session.
  new_session_ = true;
  return *this;
}

// The environment the child will get: this process's variables unless cleared, then the edits in
// order. It is computed anew on each call, so later changes to this process's environment show up.
std::vector<std::pair<std::string, std::string>> Command::environment() const {
  std::vector<std::pair<std::string, std::string>> env;
  if (!env_cleared_) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view kv(*e);
      // Starting at 1 keeps the name from being empty. The split is at the first "=" found, so
      // "A=b=c" gives "A" and "b=c"; entries without one are dropped.
      size_t eq = kv.find('=', 1);
      if (eq == std::string_view::npos) continue;
      env.emplace_back(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
  }
  for (const auto& [name, value] : env_edits_) {
    auto it = std::find_if(env.begin(), env.end(), [&](const auto& p) { return p.first == name; });
    if (value) {
      if (it != env.end())
        it->second = *value;
      else
        env.emplace_back(name, *value);
    } else if (it != env.end()) {
      env.erase(it);
    }
  }
  return env;
}

std::optional<std::string> Command::env_value(std::string_view name) const {
  for (auto& [k, v] : environment())
    if (k == name) return v;
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// ExitStatus

ExitStatus ExitStatus::from_wait_status(int status) {
  ExitStatus s;
  if (WIFEXITED(status))
    s.code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    s.signal = WTERMSIG(status);
  return s;
}

std::string describe(const ExitStatus& s) {
  if (s.code) return "exit status " + std::to_string(*s.code);
  if (s.signal) return "signal " + std::to_string(*s.signal);
  return "unknown status";
}

// ---------------------------------------------------------------------------------------------
// Child

struct Child::State {
  // pid and own_group are filled in before spawn returns the Child and do not change afterwards,
  // which is why pid() and leads_group() read them without the lock.
  pid_t pid = -1;
  bool own_group = false;
  mutable std::mutex mu;
  std::optional<ExitStatus> status;  // set once, when reaped

  // Caller holds mu.
  vtr::Result<std::optional<ExitStatus>> reap_nohang() {
    // Once reaped, the pid may be given to another process, so waitpid must not be called again;
    // the stored status answers from then on.
    if (status) return status;
    int ws = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &ws, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return last_os_err();
    // Zero means the child is still running: a success with an empty status, not an error.
    if (r == 0) return std::optional<ExitStatus>{};
    status = ExitStatus::from_wait_status(ws);
    return status;
  }
};

pid_t Child::pid() const { return st_ ? st_->pid : -1; }
bool Child::leads_group() const { return st_ && st_->own_group; }

std::optional<ExitStatus> Child::cached_status() const {
  if (!st_) return std::nullopt;
  std::lock_guard lk(st_->mu);
  return st_->status;
}

vtr::Result<std::optional<ExitStatus>> Child::try_wait() {
  if (!st_) return os_err(ECHILD);
  std::lock_guard lk(st_->mu);
  return st_->reap_nohang();
}

// Tells whether the child has ended without reaping it. WNOWAIT leaves it a zombie, so its pid
// stays reserved and can still be signalled.
vtr::Result<bool> Child::has_exited() {
  if (!st_) return os_err(ECHILD);
  std::lock_guard lk(st_->mu);
  if (st_->status) return true;
  // Zeroed because waitid also returns 0 when nothing has ended yet; si_pid still being 0 is what
  // tells the two cases apart.
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(st_->pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return last_os_err();
  return info.si_pid != 0;
}

// Alternates between a non-blocking reap under the lock and a blocking wait without it. When the
// blocking wait returns, or is interrupted by a signal, the next round tries to reap again.
vtr::Result<ExitStatus> Child::wait() {
  if (!st_) return os_err(ECHILD);
  while (true) {
    {
      std::lock_guard lk(st_->mu);
      auto r = st_->reap_nohang();
      if (!r) return vtr::err(r.error());
      if (*r) return **r;
    }
    // Block without the lock (other threads may still signal) and without reaping, so the pid
    // stays reserved until it is reaped under the lock above.
    siginfo_t info{};
    int r = ::waitid(P_PID, static_cast<id_t>(st_->pid), &info, WEXITED | WNOWAIT);
    if (r < 0 && errno != EINTR) {
      int e = errno;
      // The lock is taken again to look for a status: if another thread reaped the child, waitid
      // fails although the result is known.
      std::lock_guard lk(st_->mu);
      if (st_->status) return *st_->status;  // another thread reaped it meanwhile
      return os_err(e);
    }
  }
}

// The status is checked before the deadline, so even a deadline in the past gets one try. Sleeps
// are cut to the time left: a poll of 50 ms with 20 ms to go sleeps 20. An empty status means time
// ran out.
vtr::Result<std::optional<ExitStatus>> Child::wait_for(Clock::time_point deadline,
                                                       Clock::duration poll) {
  while (true) {
    auto r = try_wait();
    if (!r || *r) return r;
    auto now = Clock::now();
    if (now >= deadline) return std::optional<ExitStatus>{};
    std::this_thread::sleep_for(std::min<Clock::duration>(poll, deadline - now));
  }
}

vtr::Status Child::signal(int sig) {
  if (!st_) return os_err(ESRCH);
  // Held across the check and the kill, so no other thread can reap the child in between and free
  // its pid for reuse.
  std::lock_guard lk(st_->mu);
  if (st_->status) return os_err(ESRCH);
  if (::kill(st_->pid, sig) != 0) return last_os_err();
  return {};
}

vtr::Status Child::signal_group(int sig) {
  if (!st_) return os_err(ESRCH);
  std::lock_guard lk(st_->mu);
  if (st_->status) return os_err(ESRCH);
  // A negative pid addresses the process group with that id, which is the child's own group only
  // if the child leads one; see leads_group().
  if (::kill(-st_->pid, sig) != 0) return last_os_err();
  return {};
}

vtr::Status Child::kill() {
  if (!st_) return os_err(ESRCH);
  std::lock_guard lk(st_->mu);
  // A child already reaped counts as killed here, while signal() reports ESRCH, so stopping code
  // can call this without checking first.
  if (st_->status) return {};
  if (::kill(st_->pid, SIGKILL) != 0) return last_os_err();
  return {};
}

// ---------------------------------------------------------------------------------------------
// spawn

class Spawner {
 public:
  static vtr::Result<Child> spawn(const Command& cmd);

 private:
  // The path to execute, or the errno a failed lookup stands for.
  static vtr::Result<std::string, int> resolve_program(const Command& cmd,
                                                       const std::optional<std::string>& env_path);
  static vtr::Err<std::string> start_failure(const Command& cmd, int errnum, bool program_absent);
};

// Only commands built by tool_command carry a tool name; the others get the plain system error
// text.
vtr::Err<std::string> Spawner::start_failure(const Command& cmd, int errnum, bool program_absent) {
  if (cmd.tool_ && program_absent) return vtr::err(*cmd.tool_ + " is not installed: " + os_error_text(errnum));
  return os_err(errnum);
}

// A name with a slash is taken as a path and not searched for. Otherwise the command's own search
// path comes first, then the PATH the child will see, then the system default.
vtr::Result<std::string, int> Spawner::resolve_program(const Command& cmd,
                                                       const std::optional<std::string>& env_path) {
  const std::string& prog = cmd.program_;
  if (prog.empty()) return vtr::err(ENOENT);
  if (prog.find('/') != std::string::npos) return absolute(prog);

  std::string list;
  if (cmd.search_path_) {
    list = *cmd.search_path_;
  } else if (env_path) {
    list = *env_path;
  } else {
    // The same default list the C library's exec functions fall back to.
    size_t n = ::confstr(_CS_PATH, nullptr, 0);
    // confstr counts the terminating NUL in n, so the string is cut back to its text afterwards.
    std::string def(n, '\0');
    if (n > 0) ::confstr(_CS_PATH, def.data(), n);
    def.resize(std::strlen(def.c_str()));
    list = def.empty() ? "/bin:/usr/bin" : def;
  }

  bool denied = false;
  auto found = search_list(prog, list, [&](const std::string& c) {
    if (!is_regular_file(c)) return false;
    if (::access(c.c_str(), X_OK) == 0) return true;
    // Remembered so that a file found without execute permission yields EACCES, not ENOENT, when
    // no later folder has a usable one. That also keeps start_failure from calling the tool not
    // installed.
    denied = true;
    return false;
  });
  if (found) return absolute(*found);
  return vtr::err(denied ? EACCES : ENOENT);
}

namespace {

// Owns the spawn attribute objects for the duration of one start.
struct SpawnParts {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  // Set only after a successful init, so an early return between the two inits destroys just what
  // exists.
  bool fa_ok = false, attr_ok = false;
  ~SpawnParts() {
    if (fa_ok) posix_spawn_file_actions_destroy(&fa);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

vtr::Result<Child> Spawner::spawn(const Command& cmd) {
  // These strings reach the system as C strings, which would silently end at an embedded NUL.
  if (has_nul(cmd.program_)) return vtr::err("program name contains a NUL byte");
  for (auto& a : cmd.args_)
    if (has_nul(a)) return vtr::err("argument contains a NUL byte");
  if (cmd.cwd_ && has_nul(*cmd.cwd_)) return vtr::err("working folder contains a NUL byte");

  auto env = cmd.environment();
  std::vector<std::string> env_strings;
  env_strings.reserve(env.size());
  std::optional<std::string> env_path;
  for (auto& [k, v] : env) {
    if (k.empty() || k.find('=') != std::string::npos || has_nul(k))
      return vtr::err("invalid environment variable name: " + k);
    if (has_nul(v)) return vtr::err("environment variable " + k + " contains a NUL byte");
    // Taken after the edits, so a PATH set on the command also decides which program is found.
    if (k == "PATH") env_path = v;
    env_strings.push_back(k + "=" + v);
  }

  auto program = resolve_program(cmd, env_path);
  if (!program) return start_failure(cmd, program.error(), program.error() == ENOENT);

  for (auto& [parent, child] : cmd.fd_map_)
    if (child < 3 || parent < 0) return vtr::err("invalid descriptor mapping");

  // Every target descriptor is filled from a temporary copy numbered above all targets, so no
  // mapping can overwrite the source of another one, and a source equal to its target still
  // loses close-on-exec.
  int max_target = 2;
  for (auto& m : cmd.fd_map_) max_target = std::max(max_target, m.second);
  // With targets 3 and 5 the temporaries start at 6.
  const int temp_floor = max_target + 1;

  std::vector<Fd> temps;      // child-side copies, closed in the parent after the start
  Fd parent_end[3];           // parent ends of pipes
  std::vector<std::pair<int, int>> dups;  // temp -> target
  std::vector<std::pair<int, int>> null_opens;  // target, flags

  auto temp_copy = [&](int fd) -> vtr::Result<int> {
    // Gives the lowest free number from temp_floor up. The copy itself is close-on-exec; only the
    // target made from it later reaches the program.
    int t = ::fcntl(fd, F_DUPFD_CLOEXEC, temp_floor);
    if (t < 0) return last_os_err();
    temps.emplace_back(t);
    return t;
  };

  // With a terminal, the three stdio settings are ignored and no pipes are made; mapped
  // descriptors still apply.
  if (!cmd.tty_) {
    for (int i = 0; i < 3; ++i) {
      const auto& s = cmd.stdio_[i];
      switch (s.kind) {
        case Stdio::inherit:
          break;
        case Stdio::null:
          null_opens.emplace_back(i, i == 0 ? O_RDONLY : O_WRONLY);
          break;
        case Stdio::fd: {
          auto t = temp_copy(s.fd);
          if (!t) return vtr::err(t.error());
          dups.emplace_back(*t, i);
          break;
        }
        case Stdio::pipe: {
          auto p = make_pipe();
          if (!p) return vtr::err(p.error());
          Fd& child_end = i == 0 ? p->read : p->write;
          auto t = temp_copy(child_end.get());
          if (!t) return vtr::err(t.error());
          dups.emplace_back(*t, i);
          // The child's end in p closes when this case ends and its copy when spawn returns. A
          // write end left open in the parent would keep it from ever seeing the end of the
          // child's output.
          parent_end[i] = std::move(i == 0 ? p->write : p->read);
          break;
        }
      }
    }
  }
  for (auto& [parent, child] : cmd.fd_map_) {
    auto t = temp_copy(parent);
    if (!t) return vtr::err(t.error());
    dups.emplace_back(*t, child);
  }

  SpawnParts sp;
  // These functions return the error number instead of setting errno, so rc is what goes into the
  // error.
  int rc = posix_spawn_file_actions_init(&sp.fa);
  if (rc != 0) return os_err(rc);
  sp.fa_ok = true;
  rc = posix_spawnattr_init(&sp.attr);
  if (rc != 0) return os_err(rc);
  sp.attr_ok = true;

  auto check = [](int r) { return r == 0; };
  // After the first failure the && chains skip the remaining additions, and one check below
  // reports it.
  bool ok = true;
  if (cmd.tty_) {
    // Opened after setsid, without O_NOCTTY: the terminal becomes the controlling one.
    ok = ok && check(posix_spawn_file_actions_addopen(&sp.fa, 0, cmd.tty_->c_str(), O_RDWR, 0));
    ok = ok && check(posix_spawn_file_actions_adddup2(&sp.fa, 0, 1));
    ok = ok && check(posix_spawn_file_actions_adddup2(&sp.fa, 0, 2));
  }
  // Numbers below the temporaries that are no target get closed too (a close of a number
  // that is not open is not an error there).
  for (int fd = 3; fd < temp_floor; ++fd) {
    bool target = std::any_of(dups.begin(), dups.end(), [&](const auto& d) { return d.second == fd; });
    if (!target) ok = ok && check(posix_spawn_file_actions_addclose(&sp.fa, fd));
  }
  for (auto& [target, flags] : null_opens)
    ok = ok && check(posix_spawn_file_actions_addopen(&sp.fa, target, "/dev/null", flags, 0));
  // temp is always above target, so dup2 really duplicates and the result has no close-on-exec
  // flag.
  for (auto& [temp, target] : dups)
    ok = ok && check(posix_spawn_file_actions_adddup2(&sp.fa, temp, target));
  // Whatever some library opened without close-on-exec does not leak into the child.
  ok = ok && check(posix_spawn_file_actions_addclosefrom_np(&sp.fa, temp_floor));
  // Added last, so a relative terminal path is still opened from this process's folder.
  if (cmd.cwd_) ok = ok && check(posix_spawn_file_actions_addchdir_np(&sp.fa, cmd.cwd_->c_str()));
  if (!ok) return vtr::err("could not prepare the child's descriptors");

  // The child starts with no blocked signals and default dispositions: this process ignores
  // SIGPIPE, and an inherited ignore would survive exec.
  sigset_t mask, defaults;
  sigemptyset(&mask);
  sigemptyset(&defaults);
  // The dispositions of SIGKILL and SIGSTOP cannot be changed, so they stay out of the set.
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) sigaddset(&defaults, sig);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  posix_spawnattr_setsigmask(&sp.attr, &mask);
  posix_spawnattr_setsigdefault(&sp.attr, &defaults);
  bool own_group = false;
  // A session leader already leads its own group and may not change it, so the group flag is used
  // only without a new session.
  if (cmd.new_session_) {
    flags |= POSIX_SPAWN_SETSID;
    own_group = true;
  } else if (cmd.new_group_) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&sp.attr, 0);
    own_group = true;
  }
  posix_spawnattr_setflags(&sp.attr, flags);

  std::vector<char*> argv;
  // The program sees its name as the caller wrote it, not the resolved path.
  argv.push_back(const_cast<char*>(cmd.program_.c_str()));
  for (auto& a : cmd.args_) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // Points into env_strings, which must not change or go away before posix_spawn has returned.
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  rc = posix_spawn(&pid, program->c_str(), &sp.fa, &sp.attr, argv.data(), envp.data());
  // ENOENT also stands for a missing working folder or script interpreter: only a program that
  // is not there counts as not installed.
  if (rc != 0) return start_failure(cmd, rc, rc == ENOENT && ::access(program->c_str(), F_OK) != 0);

  Child child;
  child.st_ = std::make_shared<Child::State>();
  child.st_->pid = pid;
  child.st_->own_group = own_group;
  child.stdin_ = std::move(parent_end[0]);
  child.stdout_ = std::move(parent_end[1]);
  child.stderr_ = std::move(parent_end[2]);
  return child;
}

vtr::Result<Child> spawn(const Command& cmd) { return Spawner::spawn(cmd); }

// Hands the child to a background thread that waits for it, so that it does not stay a zombie. The
// pipe ends held by the Child stay open until the child ends.
void detach(Child child) {
  std::thread([c = std::move(child)]() mutable { (void)c.wait(); }).detach();
}

// ---------------------------------------------------------------------------------------------
// Stopping

std::optional<ExitStatus> terminate_group(Child& child, const TerminateOptions& opts) {
  pid_t pid = child.pid();
  // The group is signalled only if the child is unreaped and really leads a group of its own;
  // otherwise just the child is killed, further down.
  if (pid > 0 && !child.cached_status() && ::getpgid(pid) == pid) {
    (void)child.signal_group(SIGTERM);
    // Watched without reaping: the pid, and so the group id, stays ours until the group
    // SIGKILL below has been sent.
    auto deadline = Clock::now() + opts.grace;
    while (true) {
      auto exited = child.has_exited();
      // The leader's exit ends the grace period early, and the remaining members get SIGKILL at
      // once. With a grace of 0 the loop ends after one check.
      if (!exited || *exited) break;
      auto now = Clock::now();
      if (now >= deadline) break;
      std::this_thread::sleep_for(std::min<Clock::duration>(opts.poll, deadline - now));
    }
    (void)child.signal_group(SIGKILL);
  }
  (void)child.kill();
  auto st = child.wait();
  if (!st) return std::nullopt;
  return *st;
}

// ---------------------------------------------------------------------------------------------
// run_capture

vtr::Result<Captured> run_capture(const Command& cmd, std::optional<Clock::duration> timeout,
                                  Clock::duration poll) {
  return run_capture(cmd, CaptureOptions{timeout, poll});
}

vtr::Result<Captured> run_capture(const Command& cmd, const CaptureOptions& opts) {
  // Works on a copy, so the caller's command keeps its own output settings.
  Command c = cmd;
  c.set_stdout(Stdio::pipe).set_stderr(Stdio::pipe);
  auto started = spawn(c);
  if (!started) return vtr::err(started.error());
  Child child = std::move(*started);
  // Closes the parent's end of a piped stdin, so a child that reads it gets end of file instead of
  // waiting forever.
  child.stdin_pipe().reset();

  std::optional<Clock::time_point> deadline;
  if (opts.timeout) deadline = Clock::now() + *opts.timeout;
  // At least 1 ms: a shorter poll would round to 0 and make the loop spin.
  const auto poll_ms = std::max<long>(
      1, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(opts.poll).count()));

  Captured out;
  Fd* streams[2] = {&child.stdout_pipe(), &child.stderr_pipe()};
  std::string* sinks[2] = {&out.out, &out.err};
  char buf[8192];
  bool exited = false;

  while (true) {
    pollfd pfds[2];
    // Maps a poll slot back to its stream: once stdout has closed, stderr sits in slot 0 and
    // idx[0] is 1.
    int idx[2];
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i) {
      if (streams[i]->valid()) {
        pfds[n] = {streams[i]->get(), POLLIN, 0};
        idx[n++] = i;
      }
    }
    if (n == 0) break;

    long wait_ms = poll_ms;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      // left is cut to whole milliseconds, so less than 1 ms to go already counts as time up.
      if (left <= 0) break;
      wait_ms = std::min<long>(wait_ms, left);
    }
    int r = ::poll(pfds, n, static_cast<int>(wait_ms));
    if (r < 0 && errno != EINTR) {
      int e = errno;
      (void)terminate_group(child, {std::chrono::seconds(0), opts.poll});
      return os_err(e);
    }
    for (nfds_t k = 0; r > 0 && k < n; ++k) {
      if (!(pfds[k].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
      // One read of up to 8192 bytes per ready stream and round. Anything left makes the next poll
      // return at once, and neither stream can starve the other.
      ssize_t got = ::read(pfds[k].fd, buf, sizeof buf);
      if (got > 0)
        sinks[idx[k]]->append(buf, static_cast<size_t>(got));
      else if (got == 0 || (errno != EINTR && errno != EAGAIN))
        streams[idx[k]]->reset();
    }
    // Reaps the child when it ends, but keeps looping because the pipes may still hold output.
    // Only both streams closing, the deadline or a poll error ends the loop.
    if (!exited) {
      auto st = child.try_wait();
      if (st && *st) exited = true;
    }
  }

  // Pipes closed, or time is up. A child already reaped is never signalled.
  std::optional<ExitStatus> status;
  if (auto st = child.try_wait(); st && *st) status = **st;
  if (!status && deadline) {
    // A child may close its output and run on, so it gets the rest of its time before being
    // killed.
    auto st = child.wait_for(*deadline, opts.poll);
    if (st && *st) status = **st;
  }
  // Reached only by a child that has not been reaped at the deadline. One that ended in time keeps
  // its status and is not marked as timed out, even if its pipes stayed open until then.
  if (!status && deadline) {
    if (child.leads_group()) (void)child.signal_group(SIGKILL);
    (void)child.kill();
    out.timed_out = true;
  }
  // Blocks until the child ends: either it was just killed, or there is no time limit.
  if (!status) {
    auto st = child.wait();
    if (!st) return vtr::err(st.error());
    status = *st;
  }
  out.status = *status;
  return out;
}

// ---------------------------------------------------------------------------------------------
// Lookup

std::optional<std::string> which_in_path(std::string_view name,
                                         std::optional<std::string_view> path_list) {
  // Accepts a regular file even without execute permission, unlike find_executable.
  return search_list(name, path_list, [](const std::string& c) { return is_regular_file(c); });
}

std::optional<std::string> find_executable(std::string_view name,
                                           std::optional<std::string_view> path_list) {
  return search_list(name, path_list, [](const std::string& c) {
    return is_regular_file(c) && ::access(c.c_str(), X_OK) == 0;
  });
}

ToolPaths& ToolPaths::global() {
  static ToolPaths instance;
  return instance;
}

void ToolPaths::set(std::string name, std::string path) {
  std::lock_guard lk(mu_);
  overrides_[std::move(name)] = std::move(path);
}

void ToolPaths::remove(const std::string& name) {
  std::lock_guard lk(mu_);
  overrides_.erase(name);
}

void ToolPaths::clear() {
  std::lock_guard lk(mu_);
  overrides_.clear();
}

// An override set in the program comes first. Builds with VELTRANE_TEST_HOOKS then look for a
// regular file of that name in the VTR_TOOL_DIR folder. The path is copied out under the lock, so
// a later set() cannot affect it.
std::optional<std::string> ToolPaths::override_for(const std::string& name) const {
  {
    std::lock_guard lk(mu_);
    if (auto it = overrides_.find(name); it != overrides_.end()) return it->second;
  }
#ifdef VELTRANE_TEST_HOOKS
  if (const char* dir = std::getenv("VTR_TOOL_DIR"); dir && *dir) {
    std::string candidate = join_path(dir, name);
    if (is_regular_file(candidate)) return candidate;
  }
#endif
  return std::nullopt;
}

// The fallback is returned unchecked. If it is a bare name, the search happens later, in spawn.
std::string ToolPaths::resolve(const std::string& name, std::string_view fallback) const {
  if (auto o = override_for(name)) return *o;
  return std::string(fallback);
}

std::string tool_path(const std::string& name, std::string_view fallback) {
  return ToolPaths::global().resolve(name, fallback);
}

Command tool_command(const std::string& name, std::string_view fallback, std::vector<std::string> args) {
  Command cmd(tool_path(name, fallback), std::move(args));
  // Lets a failed start name the tool itself, whatever path it resolved to.
  cmd.tool_ = name;
  return cmd;
}

}  // namespace vtr::process
