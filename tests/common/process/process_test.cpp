/*
 * Runs real programs such as /bin/sh, /usr/bin/env and /bin/sleep through the process layer and
 * checks what the child sees, how it ends and what is reported back. The usual path is to build a
 * Command, spawn it, read its pipes and wait; run() does this in one call and sh() wraps a script.
 * Other tests stop a process tree with terminate_group, collect output with run_capture, or look
 * programs up on a path list. Several change the environment or the ToolPaths table of the test
 * process itself, which later tests in the same process see unless it is put back.
 */
#include "common/process/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vtr::process::Captured;
using vtr::process::Child;
using vtr::process::Clock;
using vtr::process::Command;
using vtr::process::ExitStatus;
using vtr::process::Stdio;
using vtr::test::read_file;
using vtr::test::TempDir;

namespace {

// Reads until end of file, which comes only once every copy of the write end is closed, so a
// descendant still holding the pipe keeps this call blocked. An interrupted read is retried; any
// other error ends the loop and returns what was collected so far.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Runs the command with stdout piped and returns what it printed and how it ended.
std::pair<std::string, ExitStatus> run(Command cmd) {
  cmd.set_stdout(Stdio::pipe);
  auto child = vtr::process::spawn(cmd);
  EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error());
  // EXPECT does not stop the test, so a failed spawn returns here with empty output and a default
  // status, the failure already recorded.
  if (!child) return {};
  // The output is drained before the wait: a child that fills the pipe blocks in its write and
  // would never exit if the wait came first.
  std::string out = read_all(child->stdout_pipe().get());
  auto st = child->wait();
  EXPECT_TRUE(st.ok());
  return {out, st.value_or(ExitStatus{})};
}

Command sh(const std::string& script) { return Command("/bin/sh", {"-c", script}); }

// Gone, or a zombie left to whoever adopted it: either way it runs no more.
bool process_running(pid_t pid) {
  // The state letter follows the program name, which stands in parentheses and may itself contain
  // spaces or ')'. The last ')' is therefore its true end: in "42 (a) b) Z 1" the letter two
  // places after it is Z, a zombie, so the result is false. A stat file that cannot be read counts
  // as gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Polls, because a grandchild is not ours to waitpid for and may still be seen for a moment after
// SIGKILL was sent.
bool wait_not_running(pid_t pid, std::chrono::milliseconds limit) {
  return vtr::test::wait_until([&] { return !process_running(pid); }, limit, 10ms);
}

// The trailing newline shows that echo has written the whole number, so a partial pid is not
// parsed. Returns -1 when the limit passes first, which callers catch by asserting a pid above 0.
pid_t read_pid_file(const fs::path& p, std::chrono::milliseconds limit = 5000ms) {
  std::string s;
  if (!vtr::test::wait_until([&] { return !(s = read_file(p)).empty() && s.back() == '\n'; }, limit, 10ms))
    return -1;
  return static_cast<pid_t>(std::stol(s));
}

// kExec lets the owner run the file. kNoExec has no execute bit for anyone, so even root is
// refused.
constexpr mode_t kExec = 0744;
constexpr mode_t kNoExec = 0600;

class ProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { vtr::process::install_process_policy(); }
};

// --- environment --------------------------------------------------------------------------

struct EnvCase {
  const char* name;
  // Edits made after clear_env(), so each case starts from an empty environment.
  std::function<void(Command&)> build;
  std::string expected;  // exact /usr/bin/env output
};

TEST_F(ProcessTest, ClearedEnvironmentHoldsExactlyTheEditsInOrder) {
  ::setenv("VTR_PARENT_SECRET", "leak", 1);
  // Outputs are compared whole, so a leaked VTR_PARENT_SECRET would show as an extra line. A
  // repeated set keeps the first position: A=1, B=2, A=3 prints A=3 before B=2. Only the first '='
  // separates name from value, so B may hold x=y.
  const EnvCase cases[] = {
      {"nothing set", [](Command&) {}, ""},
      {"sets keep call order",
       [](Command& c) { c.set_env("ZED", "1").set_env("ALPHA", "2").set_env("MID", "3"); },
       "ZED=1\nALPHA=2\nMID=3\n"},
      {"a later set replaces in place",
       [](Command& c) { c.set_env("A", "1").set_env("B", "2").set_env("A", "3"); }, "A=3\nB=2\n"},
      {"unset removes an earlier set",
       [](Command& c) { c.set_env("A", "1").unset_env("A").set_env("B", "x=y"); }, "B=x=y\n"},
      {"empty value kept", [](Command& c) { c.set_env("EMPTY", ""); }, "EMPTY=\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Command c("/usr/bin/env");
    c.clear_env();
    tc.build(c);
    auto [out, st] = run(c);
    EXPECT_EQ(out, tc.expected);
    EXPECT_TRUE(st.success());
  }
}

TEST_F(ProcessTest, ClearDropsEditsMadeBeforeIt) {
  Command c("/usr/bin/env");
  // The place of clear_env in the chain matters: it drops the edits made so far along with the
  // inherited variables, and later edits stay.
  c.set_env("BEFORE", "1").clear_env().set_env("AFTER", "2");
  EXPECT_EQ(run(c).first, "AFTER=2\n");
}

TEST_F(ProcessTest, InheritedEnvironmentAppliesEdits) {
  ::setenv("VTR_KEEP", "kept", 1);
  ::setenv("VTR_DROP", "dropped", 1);
  ::setenv("VTR_CHANGE", "old", 1);
  Command c("/usr/bin/env");
  c.unset_env("VTR_DROP").set_env("VTR_CHANGE", "new").set_env("VTR_ADDED", "added");
  std::string out = run(c).first;
  // Searches for single lines, since the rest of the inherited environment depends on where the
  // tests run.
  EXPECT_NE(out.find("VTR_KEEP=kept\n"), std::string::npos);
  EXPECT_NE(out.find("VTR_CHANGE=new\n"), std::string::npos);
  EXPECT_NE(out.find("VTR_ADDED=added\n"), std::string::npos);
  EXPECT_EQ(out.find("VTR_DROP"), std::string::npos);
  // A changed variable must replace the old entry; with two entries of one name, which value a
  // program sees would depend on how it searches.
  EXPECT_EQ(out.find("VTR_CHANGE=old"), std::string::npos);
}

TEST_F(ProcessTest, InvalidEnvironmentNameFailsAtSpawn) {
  Command c("/usr/bin/env");
  // The setter itself reports nothing, so the error has to come from spawn. Passed on unchecked,
  // this entry would read as a variable BAD with the value NAME=x.
  c.set_env("BAD=NAME", "x");
  auto child = vtr::process::spawn(c);
  ASSERT_FALSE(child.ok());
  EXPECT_NE(child.error().find("BAD=NAME"), std::string::npos);
}

// --- program lookup and spawn failures ------------------------------------------------------

TEST_F(ProcessTest, SpawnFailureCarriesTheSystemErrorTextAndNamesAMissingTool) {
  TempDir dir;
  dir.write("plain", "#!/bin/sh\nexit 0\n", kNoExec);
  // This file exists and may be run, yet exec fails with the same "No such file" error because its
  // interpreter is missing. It tells that case apart from a tool that is itself absent.
  dir.write("orphan", "#!/nonexistent/vtr-interpreter\n", kExec);
  // Expected only where the tool's own file cannot be found. A missing working folder or
  // interpreter gives the same error number but must keep the plain system text.
  const std::string not_installed = "vtr-tool is not installed: No such file or directory (os error 2)";
  auto& tools = vtr::process::ToolPaths::global();
  tools.set("vtr-moved-tool", (dir.path() / "moved").string());
  using vtr::process::tool_command;
  struct Case {
    const char* name;
    Command cmd;
    std::string error;
  } cases[] = {
      {"missing absolute path", Command("/nonexistent/vtr-prog"),
       "No such file or directory (os error 2)"},
      {"bare name not on the child's PATH",
       Command("vtr-prog-nowhere").clear_env().set_env("PATH", dir.path().string()),
       "No such file or directory (os error 2)"},
      {"file without execute permission", Command((dir.path() / "plain").string()),
       "Permission denied (os error 13)"},
      {"bare name found only without execute permission",
       Command("plain").clear_env().set_env("PATH", dir.path().string()),
       "Permission denied (os error 13)"},
      {"working folder missing", Command("/bin/true").cwd((dir.path() / "absent").string()),
       "No such file or directory (os error 2)"},
      {"empty program", Command(""), "No such file or directory (os error 2)"},
      {"tool at a missing path", tool_command("vtr-tool", "/nonexistent/vtr-tool"), not_installed},
      {"tool by a bare name on no folder of the child's PATH",
       tool_command("vtr-tool", "vtr-prog-nowhere").clear_env().set_env("PATH", dir.path().string()), not_installed},
      {"tool sent by the table to a missing path", tool_command("vtr-moved-tool", "/bin/true"),
       "vtr-moved-tool is not installed: No such file or directory (os error 2)"},
      {"tool without execute permission", tool_command("vtr-tool", (dir.path() / "plain").string()),
       "Permission denied (os error 13)"},
      {"tool there, its working folder missing", tool_command("vtr-tool", "/bin/true").cwd((dir.path() / "absent").string()),
       "No such file or directory (os error 2)"},
      {"tool there, its script's interpreter missing", tool_command("vtr-tool", (dir.path() / "orphan").string()),
       "No such file or directory (os error 2)"},
  };
  // The entry is needed only while the array above is built: tool_command has to settle the path
  // at that point. If the lookup waited until spawn, the moved tool would fall back to /bin/true
  // and start.
  tools.remove("vtr-moved-tool");
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto child = vtr::process::spawn(tc.cmd);
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.error(), tc.error);
  }
}

TEST_F(ProcessTest, BareNameIsFoundOnTheChildsPathNotOurs) {
  TempDir a, b;
  // Both folders hold the same name with different output, so the printed line shows which list
  // was searched. The scripts use only the shell's built-in echo and so run with a PATH that holds
  // nothing but test folders.
  a.write("vtr-hello", "#!/bin/sh\necho from-a\n", kExec);
  b.write("vtr-hello", "#!/bin/sh\necho from-b\n", kExec);
  b.write("vtr-first", "#!/bin/sh\necho not-executable-first\n", kNoExec);
  a.write("vtr-first", "#!/bin/sh\necho executable-second\n", kExec);
  ::setenv("PATH", (a.path().string() + ":/usr/bin:/bin").c_str(), 1);

  Command c("vtr-hello");
  c.clear_env().set_env("PATH", b.path().string());
  EXPECT_EQ(run(c).first, "from-b\n");

  // With the environment inherited, the child's PATH is ours, which lists folder a and not b.
  Command inherited("vtr-hello");
  EXPECT_EQ(run(inherited).first, "from-a\n");

  Command searched("vtr-hello");
  // No PATH is set after the clearing, so the list for the lookup comes from search_path alone; b
  // stands first in it and wins.
  searched.clear_env().search_path(b.path().string() + ":" + a.path().string());
  EXPECT_EQ(run(searched).first, "from-b\n");

  // Like exec: a non-executable match does not hide a later executable one.
  Command skip("vtr-first");
  skip.clear_env().set_env("PATH", b.path().string() + ":" + a.path().string());
  EXPECT_EQ(run(skip).first, "executable-second\n");
}

// --- exit status ---------------------------------------------------------------------------

TEST_F(ProcessTest, ExitCodeAndSignalAreToldApart) {
  struct Case {
    std::string script;
    std::optional<int> code, signal;
    // Both endings folded into one number: an exit code stays as it is and a signal turns
    // negative, so exit 3 gives 3 and SIGTERM, signal 15, gives -15. Zero is left to mean success
    // alone.
    int folded;
  } cases[] = {
      {"exit 0", 0, std::nullopt, 0},
      {"exit 3", 3, std::nullopt, 3},
      {"exit 255", 255, std::nullopt, 255},
      {"kill -TERM $$", std::nullopt, SIGTERM, -SIGTERM},
      {"kill -KILL $$", std::nullopt, SIGKILL, -SIGKILL},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.script);
    auto st = run(sh(tc.script)).second;
    EXPECT_EQ(st.code, tc.code);
    EXPECT_EQ(st.signal, tc.signal);
    EXPECT_EQ(st.code_or_negative_signal(), tc.folded);
    EXPECT_EQ(st.success(), tc.folded == 0);
  }
}

TEST_F(ProcessTest, ReapedChildIsNeverSignalledAgainAndLeavesNoZombie) {
  auto child = vtr::process::spawn(sh("exit 7"));
  ASSERT_TRUE(child.ok());
  auto st = child->wait();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->code, 7);

  // waitpid must fail with ECHILD, which shows that wait() has already reaped the child. The
  // kernel may now give the pid to an unrelated process, so the signal calls below must be refused
  // without reaching it.
  errno = 0;
  EXPECT_EQ(::waitpid(child->pid(), nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  EXPECT_EQ(child->signal(SIGTERM).error(), "No such process (os error 3)");
  EXPECT_EQ(child->signal_group(SIGTERM).error(), "No such process (os error 3)");
  // Unlike signal(), kill() on a reaped child reports success, as the child is already dead.
  EXPECT_TRUE(child->kill().ok());
  // The status stays available to every later question.
  EXPECT_EQ(child->try_wait().value(), std::optional<ExitStatus>(*st));
  EXPECT_EQ(child->wait().value(), *st);
}

TEST_F(ProcessTest, TryWaitAndWaitForFollowARunningChild) {
  Command c("/bin/cat");
  // cat stays alive as long as its input pipe is open, so the checks for a running child do not
  // race with its end.
  c.set_stdin(Stdio::pipe).set_stdout(Stdio::null);
  auto child = vtr::process::spawn(c);
  ASSERT_TRUE(child.ok());

  EXPECT_EQ(child->try_wait().value(), std::nullopt);
  EXPECT_FALSE(child->has_exited().value());
  auto t0 = Clock::now();
  // The limit is a point in time, not a duration. When it passes, the result is an empty value and
  // not an error.
  EXPECT_EQ(child->wait_for(t0 + 100ms, 10ms).value(), std::nullopt);
  EXPECT_GE(Clock::now() - t0, 100ms);

  child->stdin_pipe().reset();  // EOF: cat ends
  auto st = child->wait_for(Clock::now() + 5s, 10ms);
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE(st->has_value());
  EXPECT_TRUE((*st)->success());
}

TEST_F(ProcessTest, WaitInOneThreadWhileAnotherSignals) {
  auto child = vtr::process::spawn(Command("/bin/sleep", {"30"}));
  ASSERT_TRUE(child.ok());
  std::optional<ExitStatus> seen;
  // The waiter blocks inside wait() while this thread signals, so waiting must not hold anything
  // that signal() needs. Otherwise the signal would come only after sleep had ended by itself.
  std::thread waiter([&] { seen = child->wait().value_or(ExitStatus{}); });
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(child->signal(SIGTERM).ok());
  // The join comes before seen is read, so the two threads do not touch it at the same time.
  waiter.join();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->signal, SIGTERM);
}

TEST_F(ProcessTest, DetachedChildIsReapedWhenItEnds) {
  auto child = vtr::process::spawn(Command("/bin/sleep", {"0.1"}));
  ASSERT_TRUE(child.ok());
  // Copied now, because child is moved from in the next step.
  pid_t pid = child->pid();
  vtr::process::detach(std::move(*child));
  // A zombie keeps its /proc entry until it is reaped, so the entry vanishing proves that the
  // child was waited for and did not merely end.
  auto end = Clock::now() + 3s;
  while (Clock::now() < end && fs::exists("/proc/" + std::to_string(pid))) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));  // not even a zombie
}

// --- stdio, descriptors, folder, signals ------------------------------------------------------

TEST_F(ProcessTest, PipesCarryStdinStdoutAndStderr) {
  Command c = sh("cat; echo oops >&2");
  c.set_stdin(Stdio::pipe).set_stdout(Stdio::pipe).set_stderr(Stdio::pipe);
  auto child = vtr::process::spawn(c);
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(vtr::process::write_all(child->stdin_pipe().get(), "hello\n").ok());
  // Closes our write end. Without this cat would never see end of file and the read below would
  // block for good.
  child->stdin_pipe().reset();
  // Reading one stream after the other works only for short output; a child that filled the stderr
  // pipe while stdout was still being read would hang.
  EXPECT_EQ(read_all(child->stdout_pipe().get()), "hello\n");
  EXPECT_EQ(read_all(child->stderr_pipe().get()), "oops\n");
  EXPECT_TRUE(child->wait()->success());
}

TEST_F(ProcessTest, NullAndGivenDescriptors) {
  TempDir dir;
  auto file = vtr::process::open_cloexec((dir.path() / "out.txt").string(),
                                         O_WRONLY | O_CREAT | O_TRUNC);
  ASSERT_TRUE(file.ok());
  // With a null stdin, read hits end of file at once and fails, which prints eof.
  Command c = sh("read x || echo eof; echo to-file; echo to-null >&2");
  c.set_stdin(Stdio::null).set_stdout(file->get()).set_stderr(Stdio::null);
  auto child = vtr::process::spawn(c);
  ASSERT_TRUE(child.ok());
  // A descriptor supplied by the caller creates no pipe, so there is no read end to hand back.
  EXPECT_FALSE(child->stdout_pipe().valid());
  EXPECT_TRUE(child->wait()->success());
  EXPECT_EQ(read_file(dir.path() / "out.txt"), "eof\nto-file\n");
}

TEST_F(ProcessTest, MappedDescriptorsReachTheirTargetsEvenWhenSwappedOrCloseOnExec) {
  auto a = vtr::process::make_pipe();
  auto b = vtr::process::make_pipe();
  auto same = vtr::process::make_pipe();
  ASSERT_TRUE(a && b && same);
  // Parent descriptors 60 and 61 trade places in the child; 62 keeps its number. All three are
  // close-on-exec on our side.
  ASSERT_EQ(::dup3(a->write.get(), 60, O_CLOEXEC), 60);
  ASSERT_EQ(::dup3(b->write.get(), 61, O_CLOEXEC), 61);
  ASSERT_EQ(::dup3(same->write.get(), 62, O_CLOEXEC), 62);
  vtr::process::Fd f60(60), f61(61), f62(62);
  // From here the numbered copies are the only write ends on our side. They are closed too after
  // the spawn, since one left open would keep read_all from reaching end of file.
  a->write.reset();
  b->write.reset();
  same->write.reset();

  // Bash, because a plain sh may accept only single-digit descriptor numbers in redirections.
  Command c("/bin/bash", {"-c", "echo to-a >&61; echo to-b >&60; echo kept >&62"});
  // The parent's number comes first, the child's second. Parent 60 is a's write end and becomes
  // 61, so "to-a" written to 61 arrives in a. Plain dup2 calls in turn would overwrite 61 before
  // it was moved to 60, and dup2 of 62 onto itself does nothing, which would leave close-on-exec
  // set.
  c.map_fd(60, 61).map_fd(61, 60).map_fd(62, 62);
  auto child = vtr::process::spawn(c);
  ASSERT_TRUE(child.ok()) << child.error();
  f60.reset();
  f61.reset();
  f62.reset();
  EXPECT_TRUE(child->wait()->success());
  EXPECT_EQ(read_all(a->read.get()), "to-a\n");
  EXPECT_EQ(read_all(b->read.get()), "to-b\n");
  EXPECT_EQ(read_all(same->read.get()), "kept\n");
}

TEST_F(ProcessTest, UnmappedDescriptorsDoNotLeakIntoTheChild) {
  // Deliberately without close-on-exec: one above every target, one below a mapped target.
  int high = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(high, 0);
  vtr::process::Fd high_guard(high);
  ASSERT_EQ(::dup2(high, 40), 40);
  vtr::process::Fd low_guard(40);
  auto mapped = vtr::process::make_pipe();
  ASSERT_TRUE(mapped.ok());

  // The shell looks into its own /proc entry and prints a word only for a descriptor that is open,
  // so empty output means nothing leaked.
  auto probe = [](int fd) {
    return "[ -e /proc/$$/fd/" + std::to_string(fd) + " ] && echo open-" + std::to_string(fd) + "; ";
  };
  Command plain = sh(probe(high) + "true");
  EXPECT_EQ(run(plain).first, "");
  // Only the mapped target may show up: 40 was open in the parent without close-on-exec and has to
  // be closed in the child although it lies below 45.
  Command with_map = sh(probe(high) + probe(40) + probe(45) + "true");
  with_map.map_fd(mapped->write.get(), 45);
  EXPECT_EQ(run(with_map).first, "open-45\n");
}

TEST_F(ProcessTest, WorkingFolder) {
  TempDir dir;
  Command c("/bin/pwd");
  c.cwd(dir.path().string());
  // Compared with the canonical path, since the temporary folder may be reached through a symbolic
  // link that pwd resolves.
  EXPECT_EQ(run(c).first, fs::canonical(dir.path()).string() + "\n");
}

TEST_F(ProcessTest, ChildStartsWithDefaultSignalsAndEmptyMask) {
  // This process ignores SIGPIPE and here blocks SIGUSR1; neither may reach the child.
  sigset_t block, old;
  // A blocked mask and ignored signals survive fork and exec unless they are reset. The mask is
  // set only around the run and put back afterwards.
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  auto [out, st] = run(sh("grep -E '^Sig(Ign|Blk)' /proc/self/status"));
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // grep inherits its signal state from the shell, so its own status file shows what the shell was
  // given. The masks are hexadecimal with signal n at bit n-1, so the low 31 bits checked below
  // cover signals 1 to 31.
  unsigned long long blocked = 0, ignored = 0;
  ASSERT_EQ(std::sscanf(out.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2) << out;
  EXPECT_EQ(blocked, 0u);
  // The C library's own real-time signals are set aside; the classic ones must be default.
  EXPECT_EQ(ignored & ((1ull << 31) - 1), 0u) << out;
}

TEST_F(ProcessTest, SessionAndGroupLeadership) {
  struct Case {
    const char* name;
    bool session, group;
  } cases[] = {{"new session", true, false}, {"new group", false, true}, {"neither", false, false}};
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Command c("/bin/cat");
    // An open stdin keeps cat alive while its group and session are looked up; for a reaped pid
    // those calls would fail.
    c.set_stdin(Stdio::pipe).new_session(tc.session).new_process_group(tc.group);
    auto child = vtr::process::spawn(c);
    ASSERT_TRUE(child.ok());
    pid_t pid = child->pid();
    // A session leader also leads a process group, so either flag makes the group id equal the
    // pid, but only a new session does so for the session id.
    EXPECT_EQ(::getpgid(pid) == pid, tc.session || tc.group);
    EXPECT_EQ(::getsid(pid) == pid, tc.session);
    EXPECT_EQ(child->leads_group(), tc.session || tc.group);
    child->stdin_pipe().reset();
    EXPECT_TRUE(child->wait()->success());
  }
}

// --- terminate_group -------------------------------------------------------------------------

TEST_F(ProcessTest, TerminateGroupReachesGrandchildren) {
  TempDir dir;
  auto pidfile = dir.path() / "grandchild.pid";
  // The grandchild ignores SIGTERM, so only the group SIGKILL can end it.
  Command c = sh("(trap '' TERM; exec sleep 30) & echo $! > '" + pidfile.string() + "'; wait");
  // Puts the shell and its background job in one group, which a single signal can reach. The
  // ignored SIGTERM carries over the exec into sleep.
  c.new_session();
  auto child = vtr::process::spawn(c);
  ASSERT_TRUE(child.ok());
  pid_t grandchild = read_pid_file(pidfile);
  ASSERT_GT(grandchild, 0);
  ASSERT_TRUE(process_running(grandchild));

  auto st = vtr::process::terminate_group(*child, {200ms, 10ms});
  ASSERT_TRUE(st);
  // The status is the shell's own, which dies of SIGTERM. The group must still get SIGKILL after
  // that, or the grandchild would live on.
  EXPECT_EQ(st->signal, SIGTERM);
  EXPECT_TRUE(wait_not_running(grandchild, 2000ms));
  EXPECT_EQ(::waitpid(child->pid(), nullptr, WNOHANG), -1);
}

TEST_F(ProcessTest, TerminateGroupKillsAChildIgnoringSigtermAfterTheGrace) {
  TempDir dir;
  auto ready = dir.path() / "ready";
  // The trap is set before the pid is written, so once the file can be read SIGTERM is sure to be
  // ignored.
  Command c = sh("trap '' TERM; echo $$ > '" + ready.string() + "'; while :; do sleep 0.05; done");
  c.new_session();
  auto child = vtr::process::spawn(c);
  ASSERT_TRUE(child.ok());
  ASSERT_GT(read_pid_file(ready), 0);

  auto t0 = Clock::now();
  auto st = vtr::process::terminate_group(*child, {300ms, 20ms});
  auto took = Clock::now() - t0;
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
  // The lower bound shows that SIGKILL does not cut the grace short; the upper one leaves room for
  // a slow machine.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 1500ms);
}

TEST_F(ProcessTest, TerminateGroupDefaultGraceIsTwoSeconds) {
  TempDir dir;
  auto ready = dir.path() / "ready";
  Command c = sh("trap '' TERM; echo $$ > '" + ready.string() + "'; while :; do sleep 0.05; done");
  c.new_session();
  auto child = vtr::process::spawn(c);
  ASSERT_TRUE(child.ok());
  ASSERT_GT(read_pid_file(ready), 0);
  auto t0 = Clock::now();
  // Called without timings, so the built-in grace applies.
  auto st = vtr::process::terminate_group(*child);
  auto took = Clock::now() - t0;
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_GE(took, 2000ms);
  EXPECT_LT(took, 3500ms);
}

TEST_F(ProcessTest, TerminateGroupReturnsAsSoonAsTheChildExits) {
  Command c("/bin/sleep", {"30"});
  c.new_session();
  auto child = vtr::process::spawn(c);
  ASSERT_TRUE(child.ok());
  auto t0 = Clock::now();
  // The grace is an upper limit: sleep dies of SIGTERM at once, so the call must return long
  // before 5 s have passed.
  auto st = vtr::process::terminate_group(*child, {5s, 20ms});
  EXPECT_LT(Clock::now() - t0, 1000ms);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGTERM);
}

TEST_F(ProcessTest, TerminateGroupOfAChildWithoutItsOwnGroupKillsOnlyTheChild) {
  Command c("/bin/sleep", {"30"});
  auto child = vtr::process::spawn(c);
  ASSERT_TRUE(child.ok());
  auto t0 = Clock::now();
  // This child shares the test program's own group, so a group signal would hit the tests as well.
  // The SIGKILL status and the short time show that the child alone is killed, with no SIGTERM and
  // no grace before it.
  auto st = vtr::process::terminate_group(*child, {5s, 20ms});
  EXPECT_LT(Clock::now() - t0, 1000ms);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
}

TEST_F(ProcessTest, TerminateGroupOfAnAlreadyReapedChild) {
  auto child = vtr::process::spawn(sh("exit 4"));
  ASSERT_TRUE(child.ok());
  ASSERT_EQ(child->wait()->code, 4);
  // Nothing is left to signal here, so the status kept from the earlier wait() is the answer.
  auto st = vtr::process::terminate_group(*child, {5s, 20ms});
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 4);
}

// --- run_capture -----------------------------------------------------------------------------

TEST_F(ProcessTest, CaptureDrainsBothStreamsWithoutDeadlock) {
  // Far more than a pipe holds, on both streams, interleaved.
  auto r = vtr::process::run_capture(
      sh("i=0; while [ $i -lt 2000 ]; do "
         "echo 'out line of some length ................................................'; "
         "echo 'err line of some length ................................................' >&2; "
         "i=$((i+1)); done; exit 5"),
      std::optional<Clock::duration>(20s));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->status.code, 5);
  // Each line is 72 characters and a newline, so each stream carries 2000 * 73 = 146000 bytes,
  // above the usual 65536 of a Linux pipe. Reading one stream to its end before the other would
  // leave the child stuck.
  EXPECT_EQ(r->out.size(), 2000u * 73);
  EXPECT_EQ(r->err.size(), 2000u * 73);
}

TEST_F(ProcessTest, CaptureDeadlineKillsAHangingChildAndItsGroup) {
  TempDir dir;
  auto pidfile = dir.path() / "grandchild.pid";
  Command c = sh("echo started; sleep 30 & echo $! > '" + pidfile.string() + "'; sleep 30");
  // The background sleep inherits stdout. With only the shell killed it would go on holding the
  // pipe, so both share a group that can be ended as a whole.
  c.new_session();
  auto t0 = Clock::now();
  auto r = vtr::process::run_capture(c, std::optional<Clock::duration>(800ms), 20ms);
  auto took = Clock::now() - t0;
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->timed_out);
  // sleep and the shell would both die of SIGTERM, so this status shows that the deadline goes
  // straight to SIGKILL. What was printed before it is kept.
  EXPECT_EQ(r->status.signal, SIGKILL);
  EXPECT_EQ(r->out, "started\n");
  EXPECT_GE(took, 800ms);
  EXPECT_LT(took, 3000ms);
  pid_t grandchild = read_pid_file(pidfile);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(wait_not_running(grandchild, 2000ms));
}

TEST_F(ProcessTest, CaptureOfAChildThatExitedWhileAnotherProcessHoldsItsOutput) {
  // The child exits at once; a process outside its control keeps stdout open. The capture
  // ends at the deadline with the child's real status, not as a time-out.
  Command c = sh("setsid sleep 3 & exit 3");
  // setsid takes the sleep out of reach and it holds the pipe for 3 s, so end of file cannot come
  // before the 1 s deadline.
  auto r = vtr::process::run_capture(c, std::optional<Clock::duration>(1000ms), 20ms);
  ASSERT_TRUE(r.ok());
  // timed_out says whether the child itself outlived the deadline, not whether its pipes were
  // still open then.
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->status.code, 3);
}

TEST_F(ProcessTest, CaptureWithoutDeadlineAndSpawnFailure) {
  auto r = vtr::process::run_capture(sh("printf abc; printf def >&2"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "abc");
  EXPECT_EQ(r->err, "def");
  EXPECT_TRUE(r->status.success());

  auto missing = vtr::process::run_capture(Command("/nonexistent/vtr-tool"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

// --- lookups ---------------------------------------------------------------------------------

TEST_F(ProcessTest, WhichInPathAndFindExecutableDiffer) {
  TempDir first, second, third;
  first.write("tool", "", kNoExec);
  second.write("tool", "", kExec);
  // Folders usually carry execute bits too, so a lookup that tested only the permission would take
  // this one for a program.
  fs::create_directory(third.path() / "tool");
  // Both lookups pass over the folder in third. which_in_path then settles for the plain file in
  // first, while find_executable goes on to the one in second that can be run.
  const std::string list = third.path().string() + ":" + first.path().string() + ":" +
                           second.path().string();
  struct Case {
    const char* name;
    std::string path_list;
    // Expected results of which_in_path and find_executable; an empty optional means not found.
    std::optional<std::string> which, exec;
  } cases[] = {
      {"non-executable first", list, (first.path() / "tool").string(),
       (second.path() / "tool").string()},
      {"only a folder of that name", third.path().string(), std::nullopt, std::nullopt},
      {"trailing slash in an entry", second.path().string() + "/",
       (second.path() / "tool").string(), (second.path() / "tool").string()},
      {"empty list", "", std::nullopt, std::nullopt},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(vtr::process::which_in_path("tool", tc.path_list), tc.which);
    EXPECT_EQ(vtr::process::find_executable("tool", tc.path_list), tc.exec);
  }
}

TEST_F(ProcessTest, LookupWithoutAListUsesOurPath) {
  TempDir dir;
  dir.write("vtr-own-tool", "", kExec);
  ::setenv("PATH", dir.path().string().c_str(), 1);
  // PATH is read at the time of the call, so the change just made counts at once. When it is unset
  // the lookup finds nothing, with no default folders to fall back on.
  EXPECT_EQ(vtr::process::which_in_path("vtr-own-tool"), (dir.path() / "vtr-own-tool").string());
  ::unsetenv("PATH");
  EXPECT_EQ(vtr::process::which_in_path("vtr-own-tool"), std::nullopt);
  ::setenv("PATH", "/usr/bin:/bin", 1);
}

TEST_F(ProcessTest, ToolPathsPutOverridesFirst) {
  TempDir dir;
  dir.write("docker", "", kExec);
  auto& tools = vtr::process::ToolPaths::global();
  // Starts from an empty table and no VTR_TOOL_DIR, so nothing left by an earlier test can decide
  // the results.
  tools.clear();
  ::unsetenv("VTR_TOOL_DIR");
  EXPECT_EQ(vtr::process::tool_path("open", "/usr/bin/open"), "/usr/bin/open");
  tools.set("open", "/fake/open");
  EXPECT_EQ(vtr::process::tool_path("open", "/usr/bin/open"), "/fake/open");
  tools.remove("open");
  EXPECT_EQ(vtr::process::tool_path("open", "/usr/bin/open"), "/usr/bin/open");

  ::setenv("VTR_TOOL_DIR", dir.path().string().c_str(), 1);
#ifdef VELTRANE_TEST_HOOKS
  // With the hooks built in, a tool present in VTR_TOOL_DIR is preferred to the given default.
  EXPECT_EQ(vtr::process::tool_path("docker", "docker"), (dir.path() / "docker").string());
#else
  // Without the hooks the variable has no effect and the default comes back unchanged.
  EXPECT_EQ(vtr::process::tool_path("docker", "docker"), "docker");
#endif
  // The folder holds no hdiutil, so both builds return the default.
  EXPECT_EQ(vtr::process::tool_path("hdiutil", "hdiutil"), "hdiutil");
  tools.set("docker", "/fake/docker");
  // A table entry beats the folder as well, which still holds a docker.
  EXPECT_EQ(vtr::process::tool_path("docker", "docker"), "/fake/docker");
  tools.clear();
  ::unsetenv("VTR_TOOL_DIR");
}

}  // namespace
