/*
 * Runs real shell scripts behind a pseudo-terminal and checks what arrives on the master side and
 * how the child ends. start() opens the terminal, spawns the child and then takes a reader; a test
 * reads up to a marker or to the end and then waits for the child. Expected text ends in \r\n
 * because the terminal turns each newline of the child into that pair. Tests that signal a running
 * child first wait for its "ready", which the scripts print after their traps are set.
 */
#include "common/pty/pty.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using vtr::process::Clock;
using vtr::process::Command;
using vtr::pty::Pty;
using vtr::pty::Size;

namespace {

// Reads until `needle` has appeared (or the end, or the time limit) and returns all read.
std::string read_until(vtr::pty::Reader& r, const std::string& needle,
                       std::chrono::milliseconds limit = 5000ms) {
  std::string out;
  auto end = Clock::now() + limit;
  char buf[4096];
  // An empty needle would be found at once in an empty string, so it is tested first and means
  // reading to the end.
  while (needle.empty() || out.find(needle) == std::string::npos) {
    // Worked out anew on each pass, so the limit covers the whole read and not each poll. Less
    // than a millisecond left is cut to 0 and ends the loop.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{r.fd(), POLLIN, 0};
    // A time-out and an interrupted poll both go round again; the deadline check above is what
    // ends the loop.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    auto n = r.read(buf, sizeof buf);
    // What was read so far is still returned, so a caller notices a failure or time-out only by
    // the missing text.
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// Still bound by the default limit of 5000 ms, so a child that keeps its terminal open gives
// partial output instead of a hang.
std::string read_to_end(vtr::pty::Reader& r) { return read_until(r, ""); }

// Members are destroyed in reverse order: the child handle first, then the reader, then the
// terminal.
struct Session {
  Pty pty;
  vtr::pty::Reader reader;
  vtr::process::Child child;
};

// Each failed step throws its error text, which fails the test before a missing value could be
// used.
Session start(Command cmd, Size size = {32, 100}) {
  auto pty = Pty::open(size);
  if (!pty) throw std::runtime_error(pty.error());
  auto child = pty->spawn(std::move(cmd));
  if (!child) throw std::runtime_error(child.error());
  auto reader = pty->reader();
  if (!reader) throw std::runtime_error(reader.error());
  return Session{std::move(*pty), std::move(*reader), std::move(*child)};
}

// Clearing comes before PATH is set, or PATH would be lost too. The scripts thus do not depend on
// the HOME or SHELL of whoever runs the tests.
Command sh(const std::string& script) {
  Command c("/bin/sh", {"-c", script});
  c.clear_env().set_env("PATH", "/usr/bin:/bin");
  return c;
}

class PtyTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite, so the policy is in place before a child is
  // spawned.
  static void SetUpTestSuite() { vtr::process::install_process_policy(); }
};

TEST_F(PtyTest, ChildSeesATerminalOfTheGivenSizeAsItsControllingTerminal) {
  // stty prints rows before columns, hence "32 100". The last command prints "leads" only if the
  // session id equals the shell's own pid, which makes the shell the session leader.
  auto s = start(sh("test -t 0 && test -t 1 && test -t 2 && echo is-tty; stty size; tty; "
                    "[ \"$(ps -o sid= -p $$ | tr -d ' ')\" = $$ ] && echo leads"));
  std::string out = read_to_end(s.reader);
  EXPECT_NE(out.find("is-tty\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("32 100\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find(s.pty.slave_name() + "\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("leads\r\n"), std::string::npos) << out;
  EXPECT_TRUE(s.child.wait()->success());
}

TEST_F(PtyTest, ResizeReachesTheRunningChild) {
  // A shell runs a trap only after its foreground command ends, so the short sleeps let the new
  // size be printed within about 0.05 s.
  auto s = start(sh("trap 'stty size' WINCH; echo ready; while :; do sleep 0.05; done"));
  ASSERT_NE(read_until(s.reader, "ready\r\n").find("ready"), std::string::npos);
  ASSERT_TRUE(s.pty.resize({50, 132}).ok());
  EXPECT_EQ(s.pty.size().value(), (Size{50, 132, 0, 0}));
  EXPECT_NE(read_until(s.reader, "50 132").find("50 132"), std::string::npos);
  // The script loops forever, so waiting without this kill would never return.
  ASSERT_TRUE(vtr::pty::kill_child(s.child).ok());
  EXPECT_TRUE(s.child.wait().ok());
}

TEST_F(PtyTest, ZeroSizeIsPassedThroughUnchanged) {
  auto pty = Pty::open({32, 100});
  ASSERT_TRUE(pty.ok());
  ASSERT_TRUE(pty->resize({0, 0}).ok());
  EXPECT_EQ(pty->size().value(), (Size{0, 0, 0, 0}));
}

TEST_F(PtyTest, WrittenBytesReachTheChildAndEndOfOutputReadsAsZero) {
  auto s = start(sh("read line; echo \"got:$line\""));
  auto w = s.pty.writer();
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(w->write_all("hello\n").ok());
  std::string out = read_to_end(s.reader);  // returns only because EIO reads as the end
  EXPECT_NE(out.find("got:hello\r\n"), std::string::npos) << out;
  char c;
  // The end stays the end: a further read gives 0 again, not an error.
  EXPECT_EQ(s.reader.read(&c, 1).value(), 0u);
  EXPECT_TRUE(s.child.wait()->success());
}

TEST_F(PtyTest, HandlesOutliveThePtyObject) {
  std::optional<vtr::pty::Reader> reader;
  std::optional<vtr::pty::Writer> writer;
  std::optional<vtr::process::Child> child;
  {
    auto pty = Pty::open({24, 80});
    ASSERT_TRUE(pty.ok());
    child.emplace(std::move(pty->spawn(sh("read x; echo \"echo:$x\"")).value()));
    reader.emplace(std::move(pty->reader().value()));
    writer.emplace(std::move(pty->writer().value()));
  }
  // The Pty is already destroyed here, yet both directions must still reach the child.
  EXPECT_TRUE(writer->write_all("kept\n").ok());
  EXPECT_NE(read_to_end(*reader).find("echo:kept"), std::string::npos);
  EXPECT_TRUE(child->wait()->success());
}

TEST_F(PtyTest, ProgramThatCannotBeExecutedFailsAtOnce) {
  auto pty = Pty::open({32, 100});
  ASSERT_TRUE(pty.ok());
  Command missing("vtr-no-such-agent");
  missing.clear_env().set_env("PATH", "/usr/bin:/bin");
  // The failed exec must come back from spawn() itself, not later as an exit status of the child.
  auto child = pty->spawn(missing);
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error(), "No such file or directory (os error 2)");
}

TEST_F(PtyTest, FolderAndShellFallBackToTheAccount) {
  auto tmp = std::filesystem::temp_directory_path();
  // An unset optional leaves that setting out of the command. An empty want_shell means only that
  // SHELL must not be empty, since the account's login shell differs between machines.
  struct Case {
    const char* name;
    std::optional<std::string> cwd, home, shell;
    std::string want_dir, want_shell;
  } cases[] = {
      {"no folder: HOME", std::nullopt, tmp.string(), "/bin/zsh", tmp.string(), "/bin/zsh"},
      {"missing folder: HOME", "/nonexistent/vtr", "/", std::nullopt, "/", ""},
      {"existing folder kept", "/usr", "/", std::nullopt, "/usr", ""},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Command c = sh("pwd; echo \"shell=$SHELL\"");
    if (tc.cwd) c.cwd(*tc.cwd);
    if (tc.home) c.set_env("HOME", *tc.home);
    if (tc.shell) c.set_env("SHELL", *tc.shell);
    auto s = start(c);
    std::string out = read_to_end(s.reader);
    // Symbolic links are resolved in the expected path, as the temporary folder may itself be
    // reached through one.
    EXPECT_NE(out.find(std::filesystem::canonical(tc.want_dir).string() + "\r\n"),
              std::string::npos)
        << out;
    if (!tc.want_shell.empty()) {
      EXPECT_NE(out.find("shell=" + tc.want_shell + "\r\n"), std::string::npos) << out;
    } else {
      EXPECT_EQ(out.find("shell=\r\n"), std::string::npos) << out;  // the login shell was set
    }
    EXPECT_TRUE(s.child.wait()->success());
  }
}

TEST_F(PtyTest, KillChildHangsUpThenForces) {
  // The time bounds tell the two paths apart: a child that obeys SIGHUP is gone within 1000 ms,
  // while one that ignores it gets at least 200 ms before SIGKILL.
  struct Case {
    const char* name;
    std::string script;
    int signal;
    std::chrono::milliseconds min, max;
  } cases[] = {
      {"ends on hang-up", "echo ready; exec sleep 30", SIGHUP, 0ms, 1000ms},
      {"ignores hang-up", "trap '' HUP; echo ready; while :; do sleep 0.05; done", SIGKILL, 200ms,
       1500ms},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto s = start(sh(tc.script));
    ASSERT_NE(read_until(s.reader, "ready").find("ready"), std::string::npos);
    auto t0 = Clock::now();
    ASSERT_TRUE(vtr::pty::kill_child(s.child).ok());
    auto took = Clock::now() - t0;
    auto st = s.child.wait();
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->signal, tc.signal);
    EXPECT_GE(took, tc.min);
    EXPECT_LT(took, tc.max);
    errno = 0;
    // ECHILD shows that the child has been reaped already and no zombie is left; errno is cleared
    // first so that an old value cannot pass.
    EXPECT_EQ(::waitpid(s.child.pid(), nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
}

TEST_F(PtyTest, KillChildOfAnExitedChildSucceeds) {
  auto s = start(sh("exit 0"));
  read_to_end(s.reader);
  // The child is reaped here, so kill_child() below has no process left to signal and must still
  // report success.
  ASSERT_TRUE(s.child.wait().ok());
  EXPECT_TRUE(vtr::pty::kill_child(s.child).ok());
}

}  // namespace
