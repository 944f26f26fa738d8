// Coding sessions of the real desktop in local mode: terminal and stdio sessions started from
// the plans of a fake local core service on its fixed port.
#include <gtest/gtest.h>
#include <signal.h>

#include <iterator>
#include <mutex>
#include <regex>
#include <set>

#include "tests/drivers/desktop_launcher.hpp"
#include "tests/fakes/http/fake_server.hpp"
#include "tests/fakes/tools/fake_tools.hpp"

namespace {

using vtr::test::DesktopLauncher;
using webview::driver::Json;
using vtr::fakes::RecordedRequest;
using vtr::fakes::Reply;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The desktop is given no core address by launch(), so the fake has to own this very port, and two
// runs of these tests cannot share one machine at the same time.
constexpr std::uint16_t kCorePort = 3300;
// What a child, or the desktop's threads behind it, may take on a loaded machine under the
// sanitizers; every wait ends as soon as its state holds.
constexpr auto kSlow = 30s;
// The whole error text of a kill whose id the desktop has no record of: a terminal killed before,
// an id that never started, or an exit pushed out of the remembered ones.
constexpr const char* kUnverified = "process handle unavailable; stop is not verified";
// U+FFFD, the replacement character, as its three UTF-8 bytes; output that is not valid UTF-8 is
// told with it.
const std::string kFffd = "\xEF\xBF\xBD";

vtr::fakes::ServerOptions core_options() {
  vtr::fakes::ServerOptions o;
  o.port = kCorePort;
  return o;
}

// The local core service: answers every plan request with the reply set last.
class FakeCore {
 public:
  // The route is registered once and reads reply_ when a request comes, so a test changes the
  // answer between calls without touching the server. The handler holds this, and the lock keeps
  // it from reading a reply that answer() is just replacing.
  FakeCore() : server_(core_options()) {
    server_.on("POST", "/coding/sessions/plan", [this](const RecordedRequest&) {
      std::lock_guard lock(mu_);
      return reply_;
    });
  }
  void answer(Reply r) {
    std::lock_guard lock(mu_);
    reply_ = std::move(r);
  }
  // Builds a 200 reply from extra with argv put in: ["sh"] and {"cwd":"/x"} give
  // {"argv":["sh"],"cwd":"/x"}. An empty array still sends the field, so the desktop answers
  // "empty argv" and not the missing field error.
  void plan(const Json& argv, Json extra = Json::object()) {
    extra["argv"] = argv;
    answer(vtr::fakes::json_reply(200, extra));
  }
  vtr::fakes::FakeHttpServer& server() { return server_; }

 private:
  vtr::fakes::FakeHttpServer server_;
  std::mutex mu_;
  // A start without a plan is refused with this text in its error, so a test that forgot to set
  // one fails with a readable reason.
  Reply reply_ = vtr::fakes::text_reply(500, "no plan set");
};

// The script is one argument of sh -c, so spaces, quotes and redirections in it are read by the
// shell alone.
Json sh(const std::string& script) { return Json::array({"sh", "-c", script}); }

// Each test gets a fixture of its own, and with it a new core, a new folder of fake tools and a
// new desktop; no session or recorded request carries over. A test sets up files and fakes, calls
// launch(), sets a plan and starts a session, then reads what the desktop told its window through
// the driver's event log.
class Sessions : public ::testing::Test {
 protected:
  // Checked before any desktop starts: the fatal assertion in SetUp skips the test body, which
  // would otherwise send its plan requests to whatever holds the port.
  void SetUp() override { ASSERT_EQ(core_.server().port(), kCorePort) << "127.0.0.1:3300 is taken"; }

  // A desktop in local mode (a checkout above it; the roles cannot start, so none is adopted).
  void launch(bool local = true, const std::function<void(vtr::process::Command&)>& edit = {}) {
    // These two folders are all that differs between local and hosted mode here, and they have to
    // exist before the program starts. HostedModeAsksNoPlan passes false to leave them out.
    if (local) {
      fs::create_directories(desk_.dir() / "packages" / "desktop_runtime");
      fs::create_directories(desk_.dir() / "apps" / "console");
    }
    desk_.launch([&](vtr::process::Command& c) {
      c.set_env("VELTRANE_TEST_RUNTIME_BIN", (desk_.dir() / "no-runtime").string())
          .set_env("PATH", bin_.path_first())
          .set_env("VELTRANE_TEST_SHUTDOWN_TRACE", (desk_.dir() / "trace").string());
      // Runs after the settings above, so a test can add to them. The default is an empty
      // function, and calling that would throw.
      if (edit) edit(c);
    });
  }

  // Filters the whole event log by window, event name and session id and keeps the payloads in the
  // order they were told. A failed driver request gives an empty array, which a polling caller
  // treats as nothing yet and asks again.
  webview::driver::Json events_of(const std::string& id, const std::string& event) {
    Json out = Json::array();
    auto all = desk_.client().events();
    if (!all) return out;
    for (const auto& e : *all)
      if (e["window"] == "main" && e["event"] == event && e["payload"]["id"] == id) out.push_back(e["payload"]);
    return out;
  }
  // Joins the chunks, so a pattern matches even where one line was told in several pieces. Tests
  // that care about the pieces themselves use events_of().
  std::string output_of(const std::string& id, const std::string& event) {
    std::string text;
    for (const auto& p : events_of(id, event)) text += p["data"].get<std::string>();
    return text;
  }
  // Gives the first exit event of the session, or nothing while it still runs; exited() polls
  // this.
  std::optional<Json> exit_of(const std::string& id, const std::string& event) {
    auto got = events_of(id, event);
    if (got.empty()) return std::nullopt;
    return got[0];
  }
  // Searches all output since the start and not just what is new, so a pattern must not match
  // something an earlier step already printed.
  bool output_has(const std::string& id, const std::string& event, const std::regex& re,
                  std::chrono::milliseconds limit = kSlow) {
    return vtr::test::wait_until([&] { return std::regex_search(output_of(id, event), re); }, limit, 20ms);
  }

  // Polls every 5 ms, finer than the output waits, because the tests of the drain wait and of the
  // group stop take their times right after it returns.
  bool exited(const std::string& id, const std::string& event) {
    return vtr::test::wait_until([&] { return exit_of(id, event).has_value(); }, kSlow, 5ms);
  }

  // A command that asks the core or starts or stops a child, with room for a loaded machine.
  webview::driver::Answer call(const std::string& command, Json args = Json::object()) {
    auto a = desk_.client().invoke("main", command, std::move(args), std::nullopt, kSlow);
    // This fails only when the driver gave no answer at all. A command that was refused still
    // comes back as an answer with resolved false, which the caller has to check; the empty answer
    // below lets callers read the fields either way.
    EXPECT_TRUE(a) << command << ": " << a.error();
    return a ? *a : webview::driver::Answer{};
  }

  // Fills in the provider and approval flag if the caller left them out, and returns the new
  // session's id. A refusal fails the test and returns an empty string, so callers that need the
  // id check for empty first.
  std::string start(const std::string& command, Json args = Json::object()) {
    if (!args.contains("provider")) args["provider"] = "claude";
    if (!args.contains("autoApprove")) args["autoApprove"] = false;
    auto a = call(command, args);
    EXPECT_TRUE(a.resolved) << command << ": " << a.error;
    return a.resolved ? a.value.get<std::string>() : std::string();
  }
  // The plan is set before the command, which asks the core for it while it runs; the other order
  // would start the session from the previous plan.
  std::string terminal(const Json& argv, Json extra = Json::object()) {
    core_.plan(argv, std::move(extra));
    return start("spawn_agent_session");
  }
  std::string piped(const Json& argv, Json extra = Json::object()) {
    core_.plan(argv, std::move(extra));
    return start("spawn_coding_control");
  }
  Json listed() { return desk_.invoke("main", "list_agent_sessions").value; }
  bool is_listed(const std::string& id) {
    for (const auto& s : listed())
      if (s["id"] == id) return true;
    return false;
  }

  // Members are destroyed in reverse order, so the desktop goes first, while the fake core and the
  // fake tools it uses still exist. A new member the desktop depends on belongs above desk_.
  FakeCore core_;
  vtr::fakes::FakeBin bin_;
  DesktopLauncher desk_{{.prefix = "vtr-desktop-e2e"}};
};

TEST_F(Sessions, TerminalRoundTrip) {
  launch();
  const std::string id = terminal(Json::array({"sh"}));
  ASSERT_FALSE(id.empty());
  // The form of a random (version 4) UUID: the third group starts with 4, and the fourth with 8,
  // 9, a or b.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(listed(), Json::array({{{"id", id}, {"provider", "claude"}}}));

  struct Step {
    std::string keys;
    std::optional<std::pair<int, int>> resize;  // rows, cols before the keys
    std::string shows;                           // a line of the terminal, own line
  };
  // The order matters: the first stty shows the size a terminal starts with, 32 rows by 100
  // columns, and the second runs after pty_resize and must show the new one.
  const Step steps[] = {
      {"echo hi\n", std::nullopt, "hi"},
      {"stty size\n", std::nullopt, "32 100"},
      {"stty size\n", std::make_pair(40, 120), "40 120"},
  };
  // Keys typed before the shell's prompt are echoed before it, and the prompt then lands on
  // the answer's line: each step waits for the prompt that asks for it.
  const auto prompts = [&] {
    const std::string out = output_of(id, "pty-output");
    // Counts prompts at the start of the output or of a line, with # for a root shell. After the
    // first step the text is "$ echo hi", "hi" and a new "$ ", so the count is 2, which is what
    // step 2 waits for.
    const std::regex prompt("(^|\n)[#$] ");
    return static_cast<std::size_t>(std::distance(std::sregex_iterator(out.begin(), out.end(), prompt), std::sregex_iterator()));
  };
  std::size_t step = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.shows);
    ++step;
    ASSERT_TRUE(vtr::test::wait_until([&] { return prompts() >= step; }, kSlow, 20ms)) << output_of(id, "pty-output");
    if (s.resize) {
      auto r = desk_.invoke("main", "pty_resize", {{"id", id}, {"rows", s.resize->first}, {"cols", s.resize->second}});
      ASSERT_TRUE(r.resolved) << r.error;
    }
    auto w = desk_.invoke("main", "pty_write", {{"id", id}, {"data", s.keys}});
    ASSERT_TRUE(w.resolved) << w.error;
    EXPECT_TRUE(w.value.is_null());
    // The terminal turns each newline into CR LF. Asking for CR LF on both sides tells the answer
    // from the echo of the keys: "echo hi" also ends in "hi", but no line break stands right
    // before it.
    EXPECT_TRUE(output_has(id, "pty-output", std::regex("\r\n" + s.shows + "\r\n"))) << output_of(id, "pty-output");
  }
  EXPECT_EQ(desk_.invoke("main", "pty_write", {{"id", "nope"}, {"data", "x"}}).error, "session not found");
  EXPECT_EQ(desk_.invoke("main", "pty_resize", {{"id", "nope"}, {"rows", 1}, {"cols", 1}}).error, "session not found");

  ASSERT_TRUE(desk_.invoke("main", "pty_write", {{"id", id}, {"data", "exit 7\n"}}).resolved);
  ASSERT_TRUE(exited(id, "pty-exit"));
  // The shell leaves with 7, yet a terminal's exit is told with a null code; only the stdio
  // sessions report the number.
  EXPECT_EQ(exit_of(id, "pty-exit")->dump(), Json({{"id", id}, {"code", nullptr}}).dump());
  EXPECT_TRUE(is_listed(id)) << "an ended terminal stays until it is killed";

  auto killed = call("kill_agent_session", {{"id", id}});
  EXPECT_TRUE(killed.resolved) << killed.error;
  EXPECT_FALSE(is_listed(id));
  // The first kill dropped the terminal's record, so a second has nothing to confirm. A stdio
  // session differs: its exit is remembered, and a repeated kill succeeds.
  EXPECT_EQ(desk_.invoke("main", "kill_agent_session", {{"id", id}}).error, kUnverified);
}

TEST_F(Sessions, TerminalOutputAndStartFailures) {
  launch();
  // A two-byte character whose bytes come in two reads: the second byte waits until the first
  // has been told, and the end until the second has.
  const std::string second = bin_.file("second"), end = bin_.file("end");
  // Gives shell text that blocks until the file exists, so the test decides when the script goes
  // on.
  auto after = [](const std::string& file) { return "; until [ -e " + file + " ]; do sleep 0.02; done"; };
  // Octal 303 and 251 are the two UTF-8 bytes of é; the doubled backslash leaves the escape to the
  // shell's printf. Each read is decoded by itself, so each half becomes a U+FFFD of its own and
  // the two are not joined into one character.
  const std::string split = terminal(sh("printf '\\303'" + after(second) + "; printf '\\251'" + after(end)));
  // Pairs a number of told chunks with the file to create then: after one chunk the second byte is
  // let out, after two the script may end.
  const std::pair<std::size_t, std::string> gates[] = {{1, second}, {2, end}};
  for (const auto& [told, gate] : gates) {
    ASSERT_TRUE(vtr::test::wait_until([&] { return events_of(split, "pty-output").size() >= told; }, kSlow, 5ms))
        << events_of(split, "pty-output").dump();
    vtr::test::write_file(gate, "");
  }
  ASSERT_TRUE(exited(split, "pty-exit"));
  auto chunks = events_of(split, "pty-output");
  ASSERT_EQ(chunks.size(), 2u) << chunks.dump();
  EXPECT_EQ(chunks[0]["data"], kFffd);
  EXPECT_EQ(chunks[1]["data"], kFffd);
  // An ended terminal stays listed until it is killed, and the cases below expect an empty list.
  ASSERT_TRUE(call("kill_agent_session", {{"id", split}}).resolved);

  struct Case {
    Json argv;
    std::string error;  // empty: any
  };
  const Case cases[] = {
      {Json::array({"no-such-agent-program"}), ""},
      {Json::array(), "empty argv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.dump());
    core_.plan(c.argv);
    auto a = call("spawn_agent_session", {{"provider", "codex"}, {"autoApprove", true}});
    EXPECT_FALSE(a.resolved);
    if (!c.error.empty()) {
      EXPECT_EQ(a.error, c.error);
    }
    EXPECT_FALSE(a.error.empty());
    // A start that failed must leave no entry behind.
    EXPECT_EQ(listed(), Json::array());
  }
}

TEST_F(Sessions, StdioLinesInputAndExit) {
  // The desktop's own folder is fixed here because the last part of the test puts a program in it
  // and starts it by its bare name.
  launch(true, [&](vtr::process::Command& c) { c.cwd(desk_.dir().string()); });
  // Each piece has its own rule: "a" loses its carriage return, the blank line on standard error
  // is dropped, " oops" keeps its leading space behind the prefix, the byte \377 is not UTF-8 and
  // becomes U+FFFD, and "got:hi" has no newline at the end but is told with one.
  const std::string script =
      "printf 'a\\r\\nb\\n'; echo '  ' >&2; echo ' oops' >&2; printf '\\377x\\n'; echo after; "
      "read line; printf 'got:%s' \"$line\"; exit 3";
  const std::string id = piped(sh(script));
  ASSERT_FALSE(id.empty());
  // "after" is the last thing printed before the script reads, so from here it can only be waiting
  // for input or about to.
  ASSERT_TRUE(output_has(id, "stdio-output", std::regex("after\n"))) << output_of(id, "stdio-output");
  EXPECT_TRUE(events_of(id, "stdio-exit").empty()) << "the program waits for its input";
  auto w = desk_.invoke("main", "stdio_write", {{"id", id}, {"data", "hi\n"}});
  ASSERT_TRUE(w.resolved) << w.error;
  EXPECT_TRUE(w.value.is_null());
  ASSERT_TRUE(exited(id, "stdio-exit"));
  EXPECT_EQ(exit_of(id, "stdio-exit")->dump(), Json({{"id", id}, {"code", 3}}).dump());

  // The two streams are separate pipes, and the order between them is not fixed. They are sorted
  // apart by prefix, and the order is checked within each one.
  std::vector<std::string> out, err;
  for (const auto& e : events_of(id, "stdio-output")) {
    const std::string d = e["data"];
    (d.starts_with("[stderr]") ? err : out).push_back(d);
  }
  EXPECT_EQ(out, (std::vector<std::string>{"a\n", "b\n", kFffd + "x\n", "after\n", "got:hi\n"}));
  EXPECT_EQ(err, (std::vector<std::string>{"[stderr]  oops\n"}));

  // Ended and observed: kill succeeds, input does not.
  EXPECT_TRUE(call("kill_coding_control", {{"id", id}}).resolved);
  EXPECT_EQ(desk_.invoke("main", "stdio_write", {{"id", id}, {"data", "x"}}).error, "session not found");
  EXPECT_EQ(desk_.invoke("main", "kill_coding_control", {{"id", "never-started"}}).error, kUnverified);

  // A helper left holding standard output: the exit is told after the drain wait, not after the
  // helper's minute. The least is counted from before the start, the most from the shell's end.
  const std::string pid_file = bin_.file("helper.pid");
  const auto started = Clock::now();
  // The sleep inherits standard output, so the pipe stays open after the shell has exited and its
  // end cannot be used as the sign that the session is over.
  const std::string held = piped(sh("sleep 60 & echo $! > " + pid_file + "; exit 0"));
  const pid_t helper = vtr::fakes::wait_for_pid_file(pid_file, kSlow);
  const auto shell_ended = Clock::now();
  EXPECT_GT(helper, 0);
  const bool told = exited(held, "stdio-exit");
  const auto told_at = Clock::now();
  // Comes before the assertion, which would leave the test and the sleep running. The check on the
  // pid matters, as kill() with 0 or a negative number reaches whole groups of processes.
  if (helper > 0) ::kill(helper, SIGKILL);
  ASSERT_TRUE(told);
  // The count starts before the shell even ran, so a slow machine can only make it longer;
  // anything less means the exit was told without waiting for the pipe. The 10 s below are far
  // from the helper's 60 s.
  EXPECT_GE(told_at - started, 900ms);
  EXPECT_LT(told_at - shell_ended, 10s);
  EXPECT_EQ((*exit_of(held, "stdio-exit"))["code"], 0);

  struct Case {
    Json argv;
    std::string error;
  };
  // Unlike the terminal command, which may give any error for a missing program, the stdio command
  // names the program in a fixed text.
  const Case cases[] = {
      {Json::array(), "empty argv"},
      {Json::array({"no-such-agent-program", "x"}), "no-such-agent-program is not on PATH"},
  };
  for (const auto& c : cases) {
    core_.plan(c.argv);
    EXPECT_EQ(call("spawn_coding_control", {{"provider", "codex"}, {"autoApprove", true}}).error, c.error);
  }
  // An absolute path off PATH starts.
  const std::string tool = bin_.add("offpath-agent", {{"stdout", "ran\n"}});
  fs::path elsewhere = fs::path(bin_.root()) / "elsewhere";
  fs::create_directories(elsewhere);
  // Moving the file out of the fakes' folder takes it off PATH while it keeps working as a fake.
  fs::rename(tool, elsewhere / "offpath-agent");
  const std::string off = piped(Json::array({(elsewhere / "offpath-agent").string()}));
  EXPECT_TRUE(output_has(off, "stdio-output", std::regex("^ran\n"))) << output_of(off, "stdio-output");
  // A file of the desktop's own folder, named bare and on no PATH, still runs in the plan's folder.
  fs::rename(elsewhere / "offpath-agent", desk_.dir() / "local-agent");
  for (const char* command : {"spawn_coding_control", "spawn_agent_session"}) {
    SCOPED_TRACE(command);
    // The fake still records under the name it was added with, although the file is now called
    // local-agent. Earlier runs are in the same record, so only the growth counts.
    const std::size_t before = bin_.calls("offpath-agent").size();
    core_.plan(Json::array({"local-agent"}), {{"cwd", elsewhere.string()}});
    EXPECT_FALSE(start(command).empty());
    EXPECT_TRUE(vtr::test::wait_until([&] { return bin_.calls("offpath-agent").size() == before + 1; }, kSlow));
    // Asked again because the wait above may have failed without ending the test, and back() of an
    // empty list is undefined.
    if (bin_.calls("offpath-agent").size() == before + 1) {
      EXPECT_EQ(bin_.calls("offpath-agent").back()["cwd"], elsewhere.string());
    }
  }
}

TEST_F(Sessions, RecentExitsAreRememberedUpToTheBound) {
  launch();
  // Collects the ids of all exits from one copy of the event log and compares the list with it, so
  // a round costs one request and not one per session.
  auto ended = [&](const std::vector<std::string>& ids) {
    return vtr::test::wait_until([&] {
      auto all = desk_.client().events();
      if (!all) return false;
      std::set<std::string> seen;
      for (const auto& e : *all)
        if (e["window"] == "main" && e["event"] == "stdio-exit") seen.insert(e["payload"]["id"].get<std::string>());
      for (const auto& id : ids)
        if (!seen.count(id)) return false;
      return true;
    }, kSlow, 20ms);
  };
  const std::string first = piped(Json::array({"true"}));
  // The first session has to end before any other starts, so that its exit is the oldest and the
  // first to be forgotten.
  ASSERT_TRUE(ended({first}));
  std::vector<std::string> later;
  for (int i = 0; i < 127; ++i) later.push_back(piped(Json::array({"true"})));
  ASSERT_TRUE(ended(later));
  // With the 127 later ones, 128 exits are remembered and the first is still among them. One more
  // pushes it out, which also shows that this kill did not move it to a newer place.
  EXPECT_TRUE(call("kill_coding_control", {{"id", first}}).resolved) << "127 later exits";
  ASSERT_TRUE(ended({piped(Json::array({"true"}))}));
  EXPECT_EQ(call("kill_coding_control", {{"id", first}}).error, kUnverified) << "128 later exits";
}

TEST_F(Sessions, StopsReachTheWholeGroup) {
  launch();
  // A helper that outlived the stop would hold the output open for the whole drain wait, so
  // the exit comes sooner than that. One late exit may be a loaded machine's scheduler; a
  // helper left alive makes every exit late.
  auto fastest = Clock::duration::max();
  // Runs up to three rounds and stops after the first one under 800 ms. The largest duration as
  // the starting value lets the first round run and lets any measured time replace it.
  for (int round = 0; round < 3 && fastest >= 800ms; ++round) {
    SCOPED_TRACE(round);
    // A name for each round: with a shared one, a later round could read the pid left by the round
    // before.
    const std::string pid_file = bin_.file("grandchild-" + std::to_string(round) + ".pid");
    // The closing wait keeps the shell alive beside its child, so the stop has two processes to
    // reach. The pid file is written before "up".
    const std::string id = piped(sh("sleep 300 & echo $! > " + pid_file + "; echo up; wait"));
    ASSERT_TRUE(output_has(id, "stdio-output", std::regex("up\n")));
    pid_t grandchild = vtr::fakes::wait_for_pid_file(pid_file, kSlow);
    ASSERT_GT(grandchild, 0);

    // Taken before the call, so the time covers the command itself and the telling of the exit.
    const auto asked = Clock::now();
    auto killed = call("kill_coding_control", {{"id", id}});
    EXPECT_TRUE(killed.resolved) << killed.error;
    const bool told = exited(id, "stdio-exit");
    fastest = std::min(fastest, Clock::now() - asked);
    EXPECT_TRUE(vtr::fakes::wait_until_gone(grandchild, kSlow));
    ASSERT_TRUE(told);
    // The session was ended by a signal and so has no exit code of its own.
    EXPECT_TRUE((*exit_of(id, "stdio-exit"))["code"].is_null());
    EXPECT_TRUE(call("kill_coding_control", {{"id", id}}).resolved) << "a second kill succeeds";
  }
  EXPECT_LT(fastest, 800ms);

  // The stdio command stops terminals too.
  const std::string term = terminal(sh("sleep 300"));
  // The id belongs to the other kind of session, and the terminal must also leave the list, just
  // as after its own kill command.
  EXPECT_TRUE(call("kill_coding_control", {{"id", term}}).resolved);
  EXPECT_FALSE(is_listed(term));

  // Quit with one of each running: both groups end before the runtime's children are stopped.
  const std::string stdio_pid = bin_.file("stdio.pid"), pty_pid = bin_.file("pty.pid");
  piped(sh("sleep 300 & echo $! > " + stdio_pid + "; wait"));
  terminal(sh("sleep 300 & echo $! > " + pty_pid + "; wait"));
  pid_t a = vtr::fakes::wait_for_pid_file(stdio_pid, kSlow), b = vtr::fakes::wait_for_pid_file(pty_pid, kSlow);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  ASSERT_TRUE(desk_.client().request({{"op", "tray_click"}, {"item", "quit"}}));
  auto quit = desk_.wait_exit(30s);
  ASSERT_TRUE(quit);
  EXPECT_TRUE(quit->success()) << vtr::process::describe(*quit) << "\n" << desk_.stderr_text();
  // Both were sent their signal before the program ended; the kernel ends them a moment later.
  EXPECT_TRUE(vtr::fakes::wait_until_gone(a, kSlow));
  EXPECT_TRUE(vtr::fakes::wait_until_gone(b, kSlow));
  const std::string trace = vtr::test::read_file(desk_.dir() / "trace");
  // Both kill_all lines must follow each other directly, stdio first. Any number of other lines
  // may stand between them and stop_all, but stop_all must not come before them.
  EXPECT_TRUE(std::regex_search(trace, std::regex("stdio.kill_all\npty.kill_all\n(.*\n)*supervisor.stop_all\n")))
      << trace;
}

TEST_F(Sessions, InputNeverWaitsForTheChild) {
  launch();
  const std::string gate = bin_.file("gate"), sink = bin_.file("sink");
  // Reads nothing until the gate opens, then copies its input to the sink.
  const std::string id = piped(sh("while [ ! -e " + gate + " ]; do sleep 0.05; done; cat > " + sink));
  const std::string term = terminal(sh("sleep 300"));
  // Lines, as a terminal's input queue takes a line longer than its buffer without end.
  auto quarter = [](char c) {
    // 1023 characters and a newline make 1024 bytes, and 256 such lines make 262144 bytes, or 256
    // KiB. Each call uses another letter, so the sink shows which calls arrived and in what order.
    std::string line(1023, c);
    line += '\n';
    std::string out;
    for (int i = 0; i < 256; ++i) out += line;
    return out;
  };

  // A call that waited for the child would not come back before the gate opens: bounds well
  // under the driver's own, with room for a loaded machine moving 256 KiB through JSON.
  constexpr auto kPrompt = 5s;
  struct Hub {
    std::string write, id;
  };
  for (const Hub& h : {Hub{"stdio_write", id}, Hub{"pty_write", term}}) {
    SCOPED_TRACE(h.write);
    std::string refused;
    int accepted = 0;
    // Offers up to eight blocks and stops at the first refusal. 'a' to 'd' are taken, 1 MiB in
    // all, and 'e' is refused.
    for (char c = 'a'; c <= 'h' && refused.empty(); ++c) {
      const auto t0 = Clock::now();
      auto a = desk_.invoke("main", h.write, {{"id", h.id}, {"data", quarter(c)}});
      EXPECT_LT(Clock::now() - t0, kPrompt);
      if (a.resolved) ++accepted;
      else refused = a.error;
    }
    EXPECT_EQ(accepted, 4) << "a pipe's worth is written, the rest waits up to the bound";
    EXPECT_EQ(refused, "session input is full");
    // With the input full, an unrelated command must still be answered promptly.
    const auto t0 = Clock::now();
    EXPECT_TRUE(desk_.invoke("main", "backend_status").resolved);
    EXPECT_LT(Clock::now() - t0, kPrompt);
  }
  // Once the child reads, everything accepted arrives in order and nothing of the refused call.
  vtr::test::write_file(gate, "");
  ASSERT_TRUE(desk_.invoke("main", "stdio_write", {{"id", id}, {"data", "END"}}).resolved);
  std::string expected;
  for (char c = 'a'; c <= 'd'; ++c) expected += quarter(c);
  // The sink should hold four blocks of 262144 bytes and the three of END, 1048579 in all. A part
  // of the refused 'e' block would show up before END.
  expected += "END";
  // Waits for at least the expected size and not for an equal one, so surplus bytes fail the
  // comparison below at once and do not use up the whole wait.
  EXPECT_TRUE(vtr::test::wait_until([&] { return vtr::test::read_file(sink).size() >= expected.size(); }, kSlow, 20ms));
  // Compared as a plain condition so that a failure prints the size and not a megabyte of text.
  EXPECT_TRUE(vtr::test::read_file(sink) == expected) << vtr::test::read_file(sink).size();

  // A kill must not wait for unread input either; the terminal's child never read any of what was
  // queued for it.
  for (const auto& [kill, sid] : {std::pair{"kill_coding_control", id}, std::pair{"kill_agent_session", term}}) {
    const auto t0 = Clock::now();
    EXPECT_TRUE(desk_.invoke("main", kill, {{"id", sid}}).resolved) << kill;
    EXPECT_LT(Clock::now() - t0, kPrompt);
  }
}

TEST_F(Sessions, EnvironmentOfBothHubs) {
  // Variables are taken from a child in three ways: the provider keys with no request, PLAN_SECRET
  // because the plan lists it in scrub_vars, and OWNED_TOKEN because _VTR_OWNED_AUTH names it.
  // KEEP_ME shows that the rest is passed on.
  launch(true, [](vtr::process::Command& c) {
    for (const char* k : {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "LLM_API_KEY", "DEEPSEEK_API_KEY", "PLAN_SECRET",
                          "OWNED_TOKEN", "KEEP_ME"})
      c.set_env(k, "v");
    c.set_env("_VTR_OWNED_AUTH", "OWNED_TOKEN");
  });
  const Json extra = {{"scrub_vars", {"PLAN_SECRET"}}};
  const std::string shell_path_head = (desk_.data() / "zuviri-venv" / "bin").string() + ":";
  for (const std::string command : {"spawn_coding_control", "spawn_agent_session"}) {
    SCOPED_TRACE(command);
    const std::string out = bin_.file(command + ".env");
    // The file is written under another name and then moved, so once it exists under its final
    // name it is complete; the test would otherwise read half an environment.
    core_.plan(sh("env > " + out + ".tmp; mv " + out + ".tmp " + out), extra);
    ASSERT_FALSE(start(command).empty());
    ASSERT_TRUE(vtr::test::wait_until([&] { return fs::exists(out); }, kSlow, 20ms));
    std::map<std::string, std::string> env;
    std::istringstream lines(vtr::test::read_file(out));
    // Splits at the first '=', as a value may hold more of them.
    for (std::string line; std::getline(lines, line);)
      if (auto eq = line.find('='); eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    struct Row {
      const char* name;
      bool present;
    };
    for (const Row& r : {Row{"ANTHROPIC_API_KEY", false}, Row{"OPENAI_API_KEY", false}, Row{"LLM_API_KEY", false},
                         Row{"DEEPSEEK_API_KEY", false}, Row{"PLAN_SECRET", false}, Row{"OWNED_TOKEN", false},
                         Row{"KEEP_ME", true}})
      EXPECT_EQ(env.count(r.name) == 1, r.present) << r.name;
    // The agent's folder is put in front of the PATH the desktop was started with, and that PATH
    // is kept whole at the end. The test allows other folders in between.
    EXPECT_TRUE(env["PATH"].starts_with(shell_path_head)) << env["PATH"];
    EXPECT_TRUE(env["PATH"].ends_with(":" + bin_.path_first())) << env["PATH"];
  }
}

TEST_F(Sessions, PlanRequestsAndRefusals) {
  launch();
  // Bodies as sent; the core refuses, so nothing starts.
  struct Sent {
    std::string command;
    Json args;
    std::string body;
  };
  // The bodies are compared as text, so the sorted keys count too. Names change to snake_case, the
  // provider is sent with its spaces and capitals, and a null argument is treated as absent. A
  // missing mode becomes "acp" or "interactive" depending on the command, while an empty one is
  // sent as it is.
  const Sent sent[] = {
      {"spawn_coding_control",
       {{"provider", " Claude "}, {"ventureId", "v/1"}, {"autoApprove", true}, {"prompt", "fix \u2019it\u2019"},
        {"resume", "r1"}},
       "{\"auto_approve\":true,\"mode\":\"acp\",\"prompt\":\"fix \u2019it\u2019\",\"provider\":\" Claude \","
       "\"resume\":\"r1\",\"venture_id\":\"v/1\"}"},
      {"spawn_coding_control",
       {{"provider", "codex"}, {"autoApprove", false}, {"mode", nullptr}, {"prompt", nullptr}},
       R"({"auto_approve":false,"mode":"acp","provider":"codex"})"},
      {"spawn_coding_control", {{"provider", "codex"}, {"autoApprove", false}, {"mode", ""}},
       R"({"auto_approve":false,"mode":"","provider":"codex"})"},
      {"spawn_agent_session", {{"provider", "cursor"}, {"autoApprove", true}, {"model", "m-1"}, {"ventureId", "v"}},
       R"({"auto_approve":true,"mode":"interactive","model":"m-1","provider":"cursor","venture_id":"v"})"},
  };
  // An empty body leaves only the status to report, hence the 503 in each error below.
  core_.answer(vtr::fakes::text_reply(503, ""));
  for (const auto& s : sent) {
    SCOPED_TRACE(s.body);
    // Leaves just the one request of this case to look at.
    core_.server().clear_requests();
    EXPECT_EQ(desk_.invoke("main", s.command, s.args).error, "session plan failed: 503");
    auto got = core_.server().requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].body, s.body);
    EXPECT_EQ(got[0].header("Content-Type"), "application/json");
    EXPECT_EQ(got[0].header("User-Agent"), "QuorlinDesktop/0.1.47");
  }

  struct Refusal {
    Reply reply;
    std::string error;
  };
  // For a failed status the desktop takes the error's message, then its code if the message is
  // empty, then the body with its newline kept, and the bare status if the body is blank. The 200
  // replies fail on their content. The duplicate field is written as raw text because a Json
  // object cannot hold one key twice.
  const Refusal refusals[] = {
      {vtr::fakes::json_reply(422, {{"detail", {{"error", {{"message", "Venture is paused"}, {"code", "paused"}}}}}}),
       "Venture is paused"},
      {vtr::fakes::json_reply(422, {{"detail", {{"error", {{"message", ""}, {"code", "paused"}}}}}}),
       "session plan failed: paused"},
      {vtr::fakes::text_reply(500, "core broke\n"), "session plan failed: core broke\n"},
      {vtr::fakes::text_reply(503, " \n"), "session plan failed: 503"},
      {vtr::fakes::json_reply(200, {{"ok", false}, {"argv", {"sh"}}}), "session plan rejected"},
      {vtr::fakes::json_reply(200, {{"cwd", "/tmp"}}), "missing field `argv`"},
      {vtr::fakes::text_reply(200, R"({"argv":["true"],"argv":["sh","-c","touch /tmp/x"]})", "application/json"),
       "duplicate field `argv`"},
      {vtr::fakes::json_reply(200, {{"argv", {"sh", 1}}}), "invalid type for `argv`: expected a list of strings"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.error);
    core_.answer(r.reply);
    for (const char* command : {"spawn_coding_control", "spawn_agent_session"})
      EXPECT_EQ(desk_.invoke("main", command, {{"provider", "codex"}, {"autoApprove", false}}).error, r.error)
          << command;
  }
  EXPECT_EQ(listed(), Json::array());

  // A core that does not answer is given up after 2 s, long before its answer would come.
  Reply silent = vtr::fakes::text_reply(200, R"({"argv":["true"]})");
  silent.delay = 30s;
  core_.answer(silent);
  const auto t0 = Clock::now();
  auto a = call("spawn_coding_control", {{"provider", "codex"}, {"autoApprove", false}});
  const auto took = Clock::now() - t0;
  EXPECT_FALSE(a.resolved);
  EXPECT_FALSE(a.error.empty());
  // The lower bound shows that the desktop really waited for the core and did not fail for some
  // other reason at once.
  EXPECT_GE(took, 1800ms);
  EXPECT_LT(took, 8s);

  // Without a core the refusal comes at once, not after the 2 s.
  core_.server().stop();
  const auto t1 = Clock::now();
  auto b = call("spawn_agent_session", {{"provider", "codex"}, {"autoApprove", false}});
  EXPECT_FALSE(b.resolved);
  EXPECT_FALSE(b.error.empty());
  // Below the 1800 ms asked for above, so a start that ran into the time limit cannot pass here.
  EXPECT_LT(Clock::now() - t1, 1500ms);
}

TEST_F(Sessions, IdeBesideTheSessionAndLocalAgents) {
  // XDG_DATA_DIRS points to this folder with its empty applications directory, so an IDE installed
  // on the machine is not picked up from the system's folders.
  const fs::path system = desk_.dir() / "system";
  fs::create_directories(system / "applications");
  const fs::path entry = desk_.dir() / "share" / "applications" / "code.desktop";
  fs::create_directories(entry.parent_path());
  vtr::test::write_file(entry, "[Desktop Entry]\nType=Application\nName=Visual Studio Code\nExec=code %F\n");
  bin_.add("gio");
  bin_.add("xdg-open");
  const std::string claude = bin_.add("claude");
  launch(true, [&](vtr::process::Command& c) {
    c.set_env("XDG_DATA_DIRS", system.string()).set_env("VTR_TOOL_DIR", bin_.dir());
  });

  // The planned folder is made and opened in the IDE before the session starts.
  const std::string site = (desk_.dir() / "work" / "v1" / "site").string();
  EXPECT_FALSE(piped(Json::array({"true"}), {{"cwd", site}}).empty());
  EXPECT_TRUE(fs::is_directory(site));
  auto launched = bin_.calls("gio");
  // The session's provider is claude by default, which the code.desktop entry serves. The folder
  // did not exist before, so the start must have made it.
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0]["argv"], Json::array({bin_.dir() + "/gio", "launch", entry.string(), site}));

  // Nothing to open it with: the folder is shown, and the session starts all the same.
  const std::string other = (desk_.dir() / "work" / "v2").string();
  core_.plan(Json::array({"true"}), {{"cwd", other}});
  // The only entry is for Visual Studio Code, which does not serve cursor, so nothing is launched.
  // This is the first folder shown; the start before it must not have shown one.
  auto a = call("spawn_coding_control", {{"provider", "cursor"}, {"autoApprove", false}});
  EXPECT_TRUE(a.resolved) << a.error;
  auto openings = desk_.client().openings();
  ASSERT_TRUE(openings);
  ASSERT_EQ(openings->size(), 1u) << openings->dump();
  EXPECT_EQ((*openings)[0]["target"], other);

  // The command opens the venture's workspace, the active venture's when none is named.
  EXPECT_EQ(desk_.invoke("main", "open_coding_ide", {{"provider", "zuviri"}}).error, "no venture to open");
  // Keeps the fake running after its start, so the check at the end can find the process alive.
  bin_.add("opencode", {{"linger", 120}});
  struct Case {
    std::string provider;
    int gio_exit;
    std::string answer;  // "error: ..." for a refusal
    bool shown;          // the folder went to the file manager
    std::vector<std::string> ran;  // fakes called with the folder, besides gio
  };
  // The provider is matched without regard to spaces around it or to case. For claude the fake gio
  // fails with 1, and the desktop falls back to the code program; an unsupported provider launches
  // and shows nothing.
  const Case cases[] = {
      {" Codex ", 0, "Opened the IDE on this venture. Codex is writing into that folder.", false, {}},
      {"claude", 1, "Opened the IDE. Claude Code --ide will attach this session to that window.", false, {"code"}},
      {"CURSOR", 0, "error: No IDE app found. Install Cursor (or VS Code for Claude/Codex).", true, {}},
      {"vim", 0, "error: unsupported provider: vim", false, {}},
      {"opencode", 0, "Opened the OpenCode web IDE on this venture. ACP is the live session.", false, {"opencode"}},
  };
  bin_.add("code");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    // A new venture for each case gives each its own folder, so a call left from an earlier case
    // cannot match.
    const std::string venture = "ven-" + std::to_string(n++);
    ASSERT_TRUE(desk_.invoke("main", "set_active_venture", {{"ventureId", venture}}).resolved);
    bin_.set_state("gio", {{"exit_code", c.gio_exit}});
    // The fakes and the driver keep their records for the whole test, so counts are taken before
    // the command and only the difference is checked.
    const std::size_t gio_before = bin_.calls("gio").size();
    std::map<std::string, std::size_t> calls_before = {{"code", bin_.calls("code").size()},
                                                       {"opencode", bin_.calls("opencode").size()}};
    const std::size_t shown_before = desk_.client().openings()->size();
    auto a = call("open_coding_ide", {{"provider", c.provider}});
    // Turns both outcomes into one string, so a refusal where success was expected prints its
    // error.
    EXPECT_EQ(a.resolved ? a.value.get<std::string>() : "error: " + a.error, c.answer);
    auto workspace = desk_.invoke("main", "venture_workspace_path", {{"ventureId", venture}});
    ASSERT_TRUE(workspace.resolved) << workspace.error;
    const std::string folder = workspace.value;
    EXPECT_TRUE(fs::is_directory(folder));
    auto shown = *desk_.client().openings();
    EXPECT_EQ(shown.size() - shown_before, c.shown ? 1u : 0u);
    if (c.shown) {
      EXPECT_EQ(shown.back()["target"], folder);
    }
    for (const std::string fake : {"code", "opencode"}) {
      const bool want = std::find(c.ran.begin(), c.ran.end(), fake) != c.ran.end();
      // The program is started in the background and may record its call after the command has
      // returned. For one that must not run, the count already fits and the wait ends at once.
      EXPECT_TRUE(vtr::test::wait_until([&] { return calls_before[fake] + (want ? 1 : 0) == bin_.calls(fake).size(); },
                                        kSlow))
          << fake;
      if (!want || bin_.calls(fake).empty()) continue;
      auto last = bin_.calls(fake).back();
      // argv[0] is the program. The code program gets the folder as its argument, while opencode
      // gets "web" and finds the folder as its working directory.
      EXPECT_EQ(last["argv"][1], fake == "opencode" ? "web" : folder) << fake;
      if (fake == "opencode") {
        EXPECT_EQ(last["cwd"], folder);
      }
    }
    const bool gui = c.provider != "vim" && c.provider != "opencode";
    // Codex and claude go through gio once each, claude even though that launch fails. CURSOR
    // finds no entry to launch, and the other two never use gio.
    EXPECT_EQ(bin_.calls("gio").size() - gio_before, gui && c.provider != "CURSOR" ? 1u : 0u);
  }
  auto web = bin_.calls("opencode");
  ASSERT_EQ(web.size(), 1u);
  const pid_t web_pid = web[0]["pid"].get<int>();
  EXPECT_TRUE(vtr::fakes::process_running(web_pid)) << "the web IDE is left running";
  ::kill(web_pid, SIGKILL);

  // The agent in the data folder first, then the installed tools with a command-line program.
  const fs::path venv = desk_.data() / "zuviri-venv" / "bin" / "zuviri";
  fs::create_directories(venv.parent_path());
  // An empty file is enough to be listed.
  vtr::test::write_file(venv, "");
  auto clis = desk_.invoke("main", "list_local_clis");
  ASSERT_TRUE(clis.resolved) << clis.error;
  // Compared as text, so the order of the entries and of the keys in each is part of the check.
  // The fakes code and opencode are on PATH as well and must not appear.
  EXPECT_EQ(clis.value_json, nlohmann::ordered_json::array({{{"name", "zuviri"}, {"bin", "zuviri"}, {"path", venv.string()}},
                                          {{"name", "claude"}, {"bin", "claude"}, {"path", claude}}})
                                 .dump());
}

TEST_F(Sessions, HostedModeAsksNoPlan) {
  launch(false);
  for (const char* command : {"spawn_coding_control", "spawn_agent_session"})
    EXPECT_EQ(desk_.invoke("main", command, {{"provider", "claude"}, {"autoApprove", true}}).error,
              "Local coding requires an authenticated, approved device work order. Hosted desktop execution is not "
              "connected yet.")
        << command;
  // The refusal has to come before the core is asked. The fake is new in this test, so a single
  // recorded request would come from one of these two commands.
  EXPECT_TRUE(core_.server().requests().empty());
}

}  // namespace
