// The live runner through the driver program, with fake agents and real git.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "common/codec/codec.hpp"
#include "tests/fakes/tools/fake_tools.hpp"
#include "tests/runtime/coding_agents/driver_harness.hpp"

namespace {

using vtr::test::AgentsDriver;
using vtr::test::Json;
using namespace std::chrono_literals;

// A runner-only adapter whose command line is `argv` (the prompt last), reading events as Claude.
Json scripted(std::vector<std::string> argv, std::string flag = "--write") {
  // The prompt inside `argv` is independent of the one `request()` carries, so a test can set the
  // two apart. `flag` is what a writing run needs among the arguments; a case that leaves it out
  // of `argv` while allowing writes gets missing_write_flag.
  Json a = Json::object();
  a["argv"] = std::move(argv);
  a["write_flag"] = std::move(flag);
  return a;
}

// `timeout_s` is in whole seconds. The default of 30 stays below the 60 seconds that the harness
// waits for a line, so a stuck agent ends in a result and not in an exception from `next()`.
Json request(const std::string& workdir, bool allow_write, int timeout_s = 30) {
  Json r = Json::object();
  r["prompt"] = "do it";
  r["workdir"] = workdir;
  r["allow_write"] = allow_write;
  r["timeout_s"] = timeout_s;
  return r;
}

// Tests add the optional settings, such as transcript, grace_ms, kill_file or fail_callback_after,
// to the returned object beside adapter and request, not inside them.
Json live(Json adapter, Json req) {
  Json c = Json::object();
  c["op"] = "live";
  c["adapter"] = std::move(adapter);
  c["request"] = std::move(req);
  return c;
}

Json text_piece(const std::string& t) { return Json{{"text", t}}; }

// Members are built in the order they are declared, and `driver` reads `bin.path_first()` while it
// is built, so `bin` has to stay first. Destruction runs the other way round: the driver is closed
// before the fakes' folder object goes.
class Runner : public ::testing::Test {
 protected:
  vtr::fakes::FakeBin bin;
  std::string work() const { return bin.file("work"); }
  // The harness applies these entries after its own PATH and HOME, so this PATH takes the place of
  // /usr/bin:/bin and the child finds the fakes.
  AgentsDriver driver{{{"PATH", bin.path_first()}}};
};

// The fake agent writes its output in pieces and stops halfway until the go file exists. What is
// checked before that file is written must therefore have reached the test and the transcript
// during the run, not at its end.
TEST_F(Runner, ReadsLinesIntoEventsAsTheAgentWritesThem) {
  std::string go = bin.file("go"), transcript = bin.file("logs/run.jsonl");
  Json paced = Json::array();
  paced.push_back(text_piece("plain words\n"));
  paced.push_back(text_piece("{\"type\":\"system\",\"session_id\":\"s1\"}\n"));  // an ignored kind
  paced.push_back(text_piece("{\"type\":\"assistant\",\"text\":\"hi\",\"session_id\":\"s1\"}\n"));
  paced.push_back(Json{{"wait_file", go}});
  paced.push_back(text_piece("42\n"));
  // The byte 0xff is not valid UTF-8 and cannot travel in a JSON string, hence the base64. The
  // literal is split because b, a and d are hex digits and would otherwise be read as part of the
  // \x escape.
  paced.push_back(Json{{"bytes_b64", vtr::codec::base64_encode("\xff" "bad\n")}});
  paced.push_back(text_piece("{\"type\":\"file_changed\",\"path\":\"a.txt\",\"session_id\":\"s2\"}\n"));
  paced.push_back(text_piece("tail without newline"));
  bin.add("agent", {{"paced", paced}});

  Json cmd = live(scripted({"agent", "--write", "do it"}), request(work(), true));
  cmd["transcript"] = transcript;
  // `send` and not `call`, since `call` would wait for the final answer, which cannot come before
  // the go file is written further down.
  driver.send(cmd);
  // Two events arrive while the agent is still blocked on the go file.
  Json first = driver.next(), second = driver.next();
  EXPECT_EQ(first["live_event"]["kind"], "message");
  EXPECT_EQ(first["live_event"]["text"], "plain words");
  EXPECT_EQ(first["live_event"]["raw"], Json({{"line", "plain words"}}));
  EXPECT_EQ(second["live_event"]["text"], "hi");
  // The system line gave no event but is in the transcript all the same: the transcript holds the
  // raw lines, including the ignored ones.
  EXPECT_EQ(vtr::test::read_file(transcript),
            "plain words\n{\"type\":\"system\",\"session_id\":\"s1\"}\n"
            "{\"type\":\"assistant\",\"text\":\"hi\",\"session_id\":\"s1\"}\n");
  struct stat st{};
  ASSERT_EQ(::stat(transcript.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Its existence is what the agent waits for; the content does not matter.
  vtr::test::write_file(go, "");

  std::vector<Json> rest;
  Json answer;
  // The command was already sent, so the remaining events are gathered here by hand up to the
  // first line that is not an event.
  while (true) {
    Json line = driver.next();
    if (line.contains("live_event")) rest.push_back(line["live_event"]);
    else { answer = line; break; }
  }
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  const Json& r = answer["result"];
  // After the go file came 42, the repaired bad line, the file_changed event and the unfinished
  // tail.
  ASSERT_EQ(rest.size(), 4u);
  EXPECT_EQ(rest[0]["text"], "42");  // a bare number is no object: a message line
  EXPECT_EQ(rest[0]["raw"], Json({{"line", "42"}}));
  // The invalid byte became U+FFFD, written here as its three UTF-8 bytes, and the rest of the
  // line was kept.
  EXPECT_EQ(rest[1]["text"], "\xEF\xBF\xBD" "bad");
  EXPECT_EQ(rest[3]["text"], "tail without newline");
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["session_id"], "s2");  // the last one wins
  // The fake only prints this name and writes no such file, so the entry comes from the event.
  EXPECT_EQ(r["changed_files"], Json::array({"a.txt"}));
  // Two events before the pause and four after it; the system line is not counted.
  EXPECT_EQ(r["events"].size(), 6u);
  EXPECT_EQ(r["write_flag_used"], true);
  EXPECT_EQ(r["argv"], Json::array({"agent", "--write", "do it"}));
  // Started in the working folder (made for it), in a session of its own, stdin not a terminal.
  auto calls = bin.calls("agent");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["cwd"], work());
  // A process whose session id and group id equal its own pid leads both. That lets a signal to
  // the group reach the agent's children without touching the driver.
  EXPECT_EQ(calls[0]["sid"], calls[0]["pid"]);
  EXPECT_EQ(calls[0]["pgid"], calls[0]["pid"]);
}

TEST_F(Runner, ExitStatusesAndStartFailures) {
  // The printed event claims a change. That sets this writing run apart from the idle one in
  // RunnerGit, where exit code 3 without a change is reported as coding_agent_no_op and not as
  // exit_3.
  bin.add("agent", {{"stdout", "{\"type\":\"file_changed\",\"path\":\"x\"}\n"}, {"exit_code", 4}});
  // Death by a signal is reported as the negative signal number, so SIGTERM, 15, becomes exit_-15.
  bin.add("selfterm", {{"exit_signal", 15}});
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    bool allow_write;
    const char* want_error;  // result error; nullptr: ok
  } cases[] = {
      {"non-zero exit", {"agent", "--write", "p"}, true, "exit_4"},
      {"ended by SIGTERM", {"selfterm", "p"}, false, "exit_-15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json a = driver.call(live(scripted(c.argv), request(work(), c.allow_write)));
    ASSERT_TRUE(a.contains("result")) << a.dump();
    EXPECT_EQ(a["result"]["ok"], false);
    EXPECT_EQ(a["result"]["error"], c.want_error);
  }
  // A program that is not on the child's PATH: an error for the caller, no result.
  Json missing = driver.call(live(scripted({"no-such-agent", "p"}), request(work(), false)));
  ASSERT_TRUE(missing.contains("error")) << missing.dump();
  EXPECT_NE(missing["error"].get<std::string>().find("no-such-agent"), std::string::npos);
}

TEST_F(Runner, RefusesBeforeStartingAnything) {
  // The program does exist on the PATH, so an empty call list at the end means that it was not
  // started, not that it was not found.
  bin.add("agent");
  // Writing is allowed but `argv` has no --write. This refusal is still a result with the argv in
  // it, while the prompt refusal below is an error without a result.
  Json no_flag = driver.call(live(scripted({"agent", "p"}), request(work(), true)));
  ASSERT_TRUE(no_flag.contains("result")) << no_flag.dump();
  EXPECT_EQ(no_flag["result"]["error"], "missing_write_flag");
  EXPECT_EQ(no_flag["result"]["write_flag_used"], false);
  EXPECT_EQ(no_flag["result"]["argv"], Json::array({"agent", "p"}));

  // A prompt that begins with "-" would be read as an option (here: the write grant).
  Json req = request(work(), false);
  req["prompt"] = "--write";
  Json dash = driver.call(live(scripted({"agent", "--write"}), req));
  ASSERT_TRUE(dash.contains("error")) << dash.dump();
  EXPECT_TRUE(bin.calls("agent").empty());
}

// The agents here would linger for 60 seconds, so an early answer means the runner stopped them.
// The stop reason outranks the exit status: polite exits 0 on SIGTERM and is still reported as
// timed_out.
TEST_F(Runner, TimeLimitAndKillSwitchStopTheWholeGroup) {
  std::string gpid = bin.file("grandchild.pid"), killed = bin.file("kill-now");
  // Parent and grandchild both ignore SIGTERM, so neither goes away before SIGKILL, and the
  // grandchild goes only if the signal reaches the whole group.
  bin.add("stubborn", {{"ignore_sigterm", true}, {"linger", 60},
                       {"grandchild", {{"pid_file", gpid}, {"ignore_sigterm", true}, {"sleep", 60}}}});
  bin.add("polite", {{"term_exit_code", 0}, {"linger", 60}});
  bin.add("sleepy", {{"linger", 60}});
  struct Case {
    const char* name;
    const char* program;
    bool kill_switch;
    const char* want;
  } cases[] = {
      {"ignores SIGTERM, grandchild too", "stubborn", false, "timed_out"},
      {"exits 0 on SIGTERM", "polite", false, "timed_out"},
      {"kill switch", "sleepy", true, "kill_switch"},
      {"kill switch ignored, then the time limit", "stubborn", true, "timed_out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // stubborn runs in two cases. A pid file left by the first would let the wait below return the
    // old grandchild's pid at once.
    std::filesystem::remove(gpid);
    // The kill file written in the third case would otherwise already be there when the fourth one
    // starts.
    std::filesystem::remove(killed);
    // The kill switch cases get 2 seconds instead of 1, because the agent must be up and the file
    // written before the time limit strikes.
    Json cmd = live(scripted({c.program, "p"}), request(work(), false, c.kill_switch ? 2 : 1));
    cmd["grace_ms"] = 300;
    cmd["poll_ms"] = 100;
    if (c.kill_switch) cmd["kill_file"] = killed;
    // The call log grows over the cases, so a new start shows as a count above this one, not as a
    // non-empty list.
    std::size_t before = bin.calls(c.program).size();
    driver.send(cmd);
    if (c.kill_switch) {
      // Switched once the agent is up (its signal choice made, its grandchild started).
      ASSERT_TRUE(vtr::test::wait_until([&] { return bin.calls(c.program).size() > before; }, 10s));
      if (std::string(c.program) == "stubborn") {
        ASSERT_GT(vtr::fakes::wait_for_pid_file(gpid, 10s), 0);
      }
      vtr::test::write_file(killed, "");
    }
    // These agents print nothing, so the first line from the driver is already the answer.
    Json a = driver.next();
    ASSERT_TRUE(a.contains("result")) << a.dump();
    EXPECT_EQ(a["result"]["ok"], false);
    EXPECT_EQ(a["result"]["error"], c.want);
    if (std::string(c.program) == "stubborn") {
      pid_t g = vtr::fakes::wait_for_pid_file(gpid);
      ASSERT_GT(g, 0);
      EXPECT_TRUE(vtr::fakes::wait_until_gone(g));
    }
  }
}

TEST_F(Runner, OverlongLineAndFailingCallbackEndTheRunAndTheGroup) {
  std::string gpid = bin.file("grandchild.pid");
  // 9 * 1024 * 1024 is 9437184 bytes without a newline, which is over the 8388608 that the error
  // must name.
  Json paced = Json::array({Json{{"fill", "a"}, {"count", 9 * 1024 * 1024}}});
  bin.add("flood", {{"paced", paced}, {"linger", 60}, {"grandchild", {{"pid_file", gpid}, {"sleep", 60}}}});
  Json a = driver.call(live(scripted({"flood", "p"}), request(work(), false)));
  // The dump is cut to 300 characters so that a failure does not print megabytes of filler.
  ASSERT_TRUE(a.contains("error")) << a.dump().substr(0, 300);
  EXPECT_NE(a["error"].get<std::string>().find("8388608"), std::string::npos);
  auto calls = bin.calls("flood");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(vtr::fakes::wait_until_gone(calls[0]["pid"].get<pid_t>()));
  pid_t g = vtr::fakes::wait_for_pid_file(gpid);
  ASSERT_GT(g, 0);
  EXPECT_TRUE(vtr::fakes::wait_until_gone(g));

  bin.add("chatty", {{"stdout", "one\ntwo\n"}, {"linger", 60}});
  Json cmd = live(scripted({"chatty", "p"}), request(work(), false));
  cmd["fail_callback_after"] = 0;
  Json b = driver.call(cmd);
  ASSERT_TRUE(b.contains("error")) << b.dump();
  EXPECT_EQ(b["error"], "the caller's callback failed");
  auto chatty = bin.calls("chatty");
  ASSERT_EQ(chatty.size(), 1u);
  EXPECT_TRUE(vtr::fakes::wait_until_gone(chatty[0]["pid"].get<pid_t>()));
}

// Real git finds what the agent changed without telling.
class RunnerGit : public Runner {
 protected:
  // Leaves a clean repository whose second commit holds tracked.txt with v1. A failed ASSERT in
  // `SetUp` makes gtest skip the test body, so no test runs on a half-made repository.
  void SetUp() override {
    // The runner makes the working folder itself, but git needs it as its current directory before
    // any run has started.
    std::filesystem::create_directories(work());
    // The first list names its type so that the element type of the braced range can be deduced; a
    // bare inner list gives none. The identity is passed with -c, so the commits do not depend on
    // a git configuration of the machine.
    for (std::vector<std::string> args : {std::vector<std::string>{"init", "-q"},
                                          {"-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-q",
                                           "--allow-empty", "-m", "start"}}) {
      vtr::process::Command git("/usr/bin/git", args);
      git.cwd(work()).set_stdin(vtr::process::Stdio::null);
      auto r = vtr::process::run_capture(git, std::chrono::seconds(30));
      ASSERT_TRUE(r && r->status.success()) << (r ? r->err : r.error());
    }
    vtr::test::write_file(std::filesystem::path(work()) / "tracked.txt", "v1\n");
    vtr::process::Command add("/usr/bin/git", {"-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit",
                                               "-q", "-m", "add"});
    vtr::process::Command stage("/usr/bin/git", {"add", "tracked.txt"});
    // The order in this list counts, not the order of declaration: the file must be staged before
    // the commit.
    for (auto* c : {&stage, &add}) {
      c->cwd(work()).set_stdin(vtr::process::Stdio::null);
      auto r = vtr::process::run_capture(*c, std::chrono::seconds(30));
      ASSERT_TRUE(r && r->status.success()) << (r ? r->err : r.error());
    }
  }
};

TEST_F(RunnerGit, ChangedFilesFromGitAndTheNoOpRule) {
  // editor changes the file and prints nothing, so only git can supply the name.
  bin.add("editor", {{"write_files", {{work() + "/tracked.txt", "v2\n"}}}});
  Json a = driver.call(live(scripted({"editor", "--write", "p"}), request(work(), true)));
  ASSERT_TRUE(a.contains("result")) << a.dump();
  EXPECT_EQ(a["result"]["ok"], true);
  EXPECT_EQ(a["result"]["changed_files"], Json::array({"tracked.txt"}));

  // Back to the committed text, so that the first run's edit is not counted as a change of the
  // second.
  vtr::test::write_file(std::filesystem::path(work()) / "tracked.txt", "v1\n");
  bin.add("idle", {{"exit_code", 3}});
  Json b = driver.call(live(scripted({"idle", "--write", "p"}), request(work(), true)));
  ASSERT_TRUE(b.contains("result")) << b.dump();
  // The agent exited with 3, yet the missing change is what gets reported, not exit_3.
  EXPECT_EQ(b["result"]["error"], "coding_agent_no_op");
  EXPECT_EQ(b["result"]["changed_files"], Json::array());
}

TEST_F(Runner, ReadOnlyRunsNeverAskGit) {
  // A fake git ahead of the real one on the PATH records each time the runner asks it.
  bin.add("git");
  bin.add("idle");
  Json a = driver.call(live(scripted({"idle", "p"}), request(work(), false)));
  ASSERT_TRUE(a.contains("result")) << a.dump();
  EXPECT_EQ(a["result"]["ok"], true);
  EXPECT_TRUE(bin.calls("git").empty());
  // A writing run does ask it (the same fake answers with nothing changed).
  Json b = driver.call(live(scripted({"idle", "--write", "p"}), request(work(), true)));
  EXPECT_EQ(b["result"]["error"], "coding_agent_no_op");
  // The count covers both runs, so the single call belongs to the writing one.
  EXPECT_EQ(bin.calls("git").size(), 1u);
}

}  // namespace
