/*
 * Opens a pseudo-terminal pair, keeps the master descriptor and the slave's path, and starts
 * programs on the slave side. Callers open the pair, take reader and writer handles, which are
 * duplicates of the master, and spawn a command that opens the slave by name. The duplicates share
 * one terminal, so a resize through the Pty holds for them too. Stopping the child needs only the
 * child handle, not the Pty.
 */
#include "common/pty/pty.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

namespace vtr::pty {

namespace {

// Reads errno, so it has to run straight after the failed call, before another call can overwrite
// it.
vtr::Err<std::string> last_os_err() { return vtr::err(process::os_error_text(errno)); }

bool is_dir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct Account {
  std::string home, shell;
};

Account account() {
  Account a;
  long n = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no limit; the buffer is then 16384 bytes.
  std::vector<char> buf(n > 0 ? static_cast<size_t>(n) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // A user without an account entry gives 0 with `found` null, so both are tested. The strings
  // found point into `buf` and are copied before it goes away.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found) {
    if (found->pw_dir) a.home = found->pw_dir;
    if (found->pw_shell) a.shell = found->pw_shell;
  }
  if (a.shell.empty()) a.shell = "/bin/sh";
  if (a.home.empty()) a.home = "/";
  return a;
}

}  // namespace

vtr::Result<size_t> Reader::read(char* buf, size_t len) {
  while (true) {
    ssize_t n = ::read(fd_.get(), buf, len);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EIO) return size_t{0};  // the last slave handle was closed
    return last_os_err();
  }
}

vtr::Status Writer::write_all(std::string_view data) { return process::write_all(fd_.get(), data); }

vtr::Result<Pty> Pty::open(Size size) {
  // O_NOCTTY keeps the new terminal from becoming this process's own controlling terminal.
  int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0) return last_os_err();
  process::Fd master(m);
  // The error text is built before `master` is destroyed, so closing the descriptor cannot change
  // the errno it reports.
  if (::grantpt(m) != 0 || ::unlockpt(m) != 0) return last_os_err();
  char name[128];
  // ptsname_r returns the error number itself, hence `rc` here and not errno.
  if (int rc = ::ptsname_r(m, name, sizeof name); rc != 0) return vtr::err(process::os_error_text(rc));
  Pty pty(std::move(master), name);
  if (auto r = pty.resize(size); !r) return vtr::err(r.error());
  return pty;
}

vtr::Status Pty::resize(Size size) {
  winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  ws.ws_xpixel = size.pixel_width;
  ws.ws_ypixel = size.pixel_height;
  if (::ioctl(master_.get(), TIOCSWINSZ, &ws) != 0) return last_os_err();
  return {};
}

vtr::Result<Size> Pty::size() const {
  winsize ws{};
  if (::ioctl(master_.get(), TIOCGWINSZ, &ws) != 0) return last_os_err();
  return Size{ws.ws_row, ws.ws_col, ws.ws_xpixel, ws.ws_ypixel};
}

vtr::Result<Reader> Pty::reader() const {
  auto fd = master_.dup();
  if (!fd) return vtr::err(fd.error());
  return Reader(std::move(*fd));
}

vtr::Result<Writer> Pty::writer() const {
  auto fd = master_.dup();
  if (!fd) return vtr::err(fd.error());
  return Writer(std::move(*fd));
}

vtr::Result<process::Child> Pty::spawn(process::Command cmd) const {
  const auto& cwd = cmd.working_dir();
  if (!cwd || !is_dir(*cwd)) {
    auto home = cmd.env_value("HOME");
    // `cwd` refers into `cmd`, so after this call it no longer shows the folder first asked for.
    cmd.cwd(home && is_dir(*home) ? *home : account().home);
  }
  if (!cmd.env_value("SHELL")) cmd.set_env("SHELL", account().shell);
  // The child opens the slave by name after becoming a session leader, which makes it the
  // controlling terminal; this side never holds a slave handle, so the reader sees the end of
  // output once the child and whatever it started have closed theirs.
  cmd.controlling_terminal(slave_name_);
  return process::spawn(cmd);
}

vtr::Status kill_child(process::Child& child, const HangupOptions& opts) {
  // A reaped child counts as stopped; signalling it would return an error instead.
  if (child.cached_status()) return {};
  if (auto r = child.signal(SIGHUP); !r) return r;
  // With the defaults the checks fall at about 0, 50, 100, 150 and 200 ms, then SIGKILL follows. A
  // negative `rechecks` skips them all and kills right after SIGHUP.
  for (int i = 0; i <= opts.rechecks; ++i) {
    if (i > 0) std::this_thread::sleep_for(opts.interval);
    // Two layers: a false `st` means the check itself failed, an empty optional inside it means
    // the child still runs.
    auto st = child.try_wait();
    if (!st) return vtr::err(st.error());
    if (*st) return {};
  }
  return child.kill();
}

}  // namespace vtr::pty
