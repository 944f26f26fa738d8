// The process layer against scripted fake tools: what a started program really sees, and how
// it is stopped.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/process/process.hpp"
#include "tests/fakes/tools/fake_tools.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
using vtr::process::Clock;
using vtr::process::Command;
using vtr::process::Stdio;

namespace {

// gtest builds a new fixture object for each test, so each one has its own FakeBin, adds scripted
// tools to it and reads back the calls they recorded.
class WithFakes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { vtr::process::install_process_policy(); }
  vtr::fakes::FakeBin bin;
};

TEST_F(WithFakes, ProgramSeesItsArgumentsFolderAndExactlyItsEnvironment) {
  ::setenv("ANTHROPIC_API_KEY", "parent-secret", 1);
  bin.add("agent", {{"record_env", "*"}});
  std::string work = bin.file("work");
  std::filesystem::create_directory(work);

  Command c("agent", {"--flag", "two words", ""});
  // clear_env drops PATH as well, so it is set again; the bare name agent is looked up there.
  c.clear_env().set_env("PATH", bin.path_first()).set_env("HOME", "/home/x").cwd(work);
  auto child = vtr::process::spawn(c);
  ASSERT_TRUE(child.ok()) << child.error();
  ASSERT_TRUE(child->wait()->success());

  auto calls = bin.calls("agent");
  ASSERT_EQ(calls.size(), 1u);
  // The first entry is the full path although the command gave only a name. The argument with a
  // space must arrive as one, and the empty one must not be dropped.
  EXPECT_EQ(calls[0]["argv"], json({bin.dir() + "/agent", "--flag", "two words", ""}));
  EXPECT_EQ(calls[0]["cwd"], std::filesystem::canonical(work).string());
  // Nothing of ours leaks in; the interpreter may add nothing but its locale fallback.
  json env = calls[0]["env"];
  env.erase("LC_CTYPE");
  EXPECT_EQ(env, json({{"PATH", bin.path_first()}, {"HOME", "/home/x"}}));
}

TEST_F(WithFakes, NewSessionMakesTheChildLeadItsGroup) {
  bin.add("tool");
  auto child = vtr::process::spawn(Command(bin.dir() + "/tool").new_session());
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(child->wait()->success());
  auto call = bin.calls("tool").at(0);
  // A session leader's pid is also its group id and session id. The parent pid being ours shows
  // that no helper process stands between the two.
  EXPECT_EQ(call["pid"], child->pid());
  EXPECT_EQ(call["pgid"], child->pid());
  EXPECT_EQ(call["sid"], child->pid());
  EXPECT_EQ(call["ppid"], ::getpid());
}

TEST_F(WithFakes, TerminateGroupEndsAChildAndGrandchildThatIgnoreSigterm) {
  std::string pid_file = bin.file("grandchild.pid");
  // Tool and grandchild both ignore SIGTERM, so only SIGKILL can explain their end.
  bin.add("stubborn", {{"ignore_sigterm", true},
                       {"delay", 60},
                       {"grandchild", {{"pid_file", pid_file}, {"ignore_sigterm", true}}}});
  auto child = vtr::process::spawn(Command(bin.dir() + "/stubborn").new_session());
  ASSERT_TRUE(child.ok());
  // Waiting for the pid file makes sure the grandchild exists; an earlier stop could end the tool
  // before it had started one.
  pid_t grandchild = vtr::fakes::wait_for_pid_file(pid_file);
  ASSERT_GT(grandchild, 0);

  auto t0 = Clock::now();
  auto st = vtr::process::terminate_group(*child, {400ms, 20ms});
  auto took = Clock::now() - t0;
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 2000ms);
  EXPECT_TRUE(vtr::fakes::wait_until_gone(grandchild));
  // ECHILD shows that terminate_group has already reaped the tool, so no zombie remains.
  errno = 0;
  EXPECT_EQ(::waitpid(child->pid(), nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(WithFakes, AChildThatExitsAtOnceStillHasItsGroupKilled) {
  // The leader ends on SIGTERM; a grandchild that ignores it must still go with the group.
  std::string pid_file = bin.file("grandchild.pid");
  bin.add("quick", {{"delay", 60},
                    {"grandchild", {{"pid_file", pid_file}, {"ignore_sigterm", true}}}});
  auto child = vtr::process::spawn(Command(bin.dir() + "/quick").new_session());
  ASSERT_TRUE(child.ok());
  pid_t grandchild = vtr::fakes::wait_for_pid_file(pid_file);
  ASSERT_GT(grandchild, 0);
  auto t0 = Clock::now();
  // The leader ends on SIGTERM, so the rest of the group must be killed without using up the 5 s
  // grace. Waiting that long for the grandchild would break the 2 s limit below.
  auto st = vtr::process::terminate_group(*child, {5s, 20ms});
  EXPECT_LT(Clock::now() - t0, 2000ms);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGTERM);
  EXPECT_TRUE(vtr::fakes::wait_until_gone(grandchild));
}

TEST_F(WithFakes, GrandchildInItsOwnSessionIsBeyondTheGroup) {
  // The group is the boundary: a program that escapes into a session of its own is not chased.
  std::string pid_file = bin.file("grandchild.pid");
  // A session of its own takes the grandchild out of the tool's group, so a signal to that group
  // cannot reach it. Its short sleep limits how long it stays if the test stops before the final
  // kill.
  bin.add("escaper", {{"delay", 60},
                      {"grandchild", {{"pid_file", pid_file}, {"new_session", true}, {"sleep", 3}}}});
  auto child = vtr::process::spawn(Command(bin.dir() + "/escaper").new_session());
  ASSERT_TRUE(child.ok());
  pid_t grandchild = vtr::fakes::wait_for_pid_file(pid_file);
  ASSERT_GT(grandchild, 0);
  (void)vtr::process::terminate_group(*child, {1s, 20ms});
  // Checked before the kill below, which cleans up the survivor.
  EXPECT_TRUE(vtr::fakes::process_running(grandchild));
  ::kill(grandchild, SIGKILL);
}

TEST_F(WithFakes, CaptureDeadlineKillsAHangingTool) {
  bin.add("mdfind", {{"stdout", "partial\n"}, {"linger", 30}});
  auto t0 = Clock::now();
  // The command asks for no session of its own, so here the deadline has to end a child that leads
  // no group.
  auto r = vtr::process::run_capture(Command(bin.dir() + "/mdfind", {"query"}),
                                     std::optional<Clock::duration>(1000ms), 20ms);
  auto took = Clock::now() - t0;
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->status.signal, SIGKILL);
  EXPECT_GE(took, 1000ms);
  EXPECT_LT(took, 4000ms);
}

TEST_F(WithFakes, CaptureOfAToolThatAnswersInTime) {
  bin.add("docker", {{"stdout", "Server Version: 1\n"}, {"stderr", "warn\n"}, {"exit_code", 1}});
  auto r = vtr::process::run_capture(Command(bin.dir() + "/docker", {"info"}),
                                     std::optional<Clock::duration>(5s));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->timed_out);
  // A non-zero exit code is an ordinary result: the capture succeeds, keeps both streams and
  // leaves the code for the caller to judge.
  EXPECT_EQ(r->status.code, 1);
  EXPECT_EQ(r->out, "Server Version: 1\n");
  EXPECT_EQ(r->err, "warn\n");
}

TEST_F(WithFakes, ToolPathsSendTheLookupToTheFake) {
  std::string fake = bin.add("osascript", {{"stdout", "true\n"}});
  // add returns the path of the fake, and the table entry makes tool_path return it in place of
  // the default given below.
  vtr::process::ToolPaths::global().set("osascript", fake);
  auto r = vtr::process::run_capture(
      Command(vtr::process::tool_path("osascript", "/usr/bin/osascript"), {"-e", "x"}));
  // The table is global, so it is cleared before the first ASSERT, which could return early and
  // leave the entry for later tests.
  vtr::process::ToolPaths::global().clear();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->out, "true\n");
  // Entry 0 is the program itself, so the first real argument is entry 1.
  EXPECT_EQ(bin.calls("osascript").at(0)["argv"][1], "-e");
}

}  // namespace
