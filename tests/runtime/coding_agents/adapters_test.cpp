// The loader, the environment handling and the command-line adapters through the driver program.
#include <gtest/gtest.h>

#include "tests/fakes/tools/fake_tools.hpp"
#include "tests/runtime/coding_agents/driver_harness.hpp"

namespace {

using vtr::test::AgentsDriver;
using vtr::test::Json;

// An empty model leaves the key out altogether, so "empty model" in the tables means a request
// without one.
Json req(const std::string& workdir, bool write, std::string model = "", std::string prompt = "do it") {
  Json r = {{"prompt", prompt}, {"workdir", workdir}, {"allow_write", write}};
  if (!model.empty()) r["model"] = model;
  return r;
}

// Builds the message the driver program reads: the operation, the adapter's name and the request.
Json cmd(const char* op, const std::string& adapter, Json request) {
  return Json{{"op", op}, {"adapter", adapter}, {"request", std::move(request)}};
}

// Two drivers with different environments serve all the rows, since some flags come from the
// environment and not from the request.
TEST(AdapterArgv, CommandLinesAsEachAgentTakesThem) {
  const std::string w = "/tmp/vtr-ws";
  AgentsDriver plain;
  // CLAUDE_AUTH_MODE adds "--bare" to the Claude command line, and CODING_AGENT_APPROVE_MCPS adds
  // "--approve-mcps" to the Cursor one. Both are given in unusual case to show that case does not
  // matter.
  AgentsDriver api_key(vtr::test::EnvVars{{"CLAUDE_AUTH_MODE", "API_KEY"}, {"CODING_AGENT_APPROVE_MCPS", "Yes"}});
  // With writing and network both allowed, Cursor gets "--force" and a disabled sandbox. The
  // read-only request below gets an enabled sandbox and no "--force".
  Json cursor_req = req(w, true, "", "p");
  cursor_req["allow_network"] = true;
  cursor_req["resume_session_id"] = "r1";
  Json cursor_ro = req(w, false, "gpt", "p");
  struct Case {
    const char* name;
    AgentsDriver* driver;
    std::string adapter;
    Json request;
    std::vector<std::string> argv;
    // This is not simply the request's allow_write: opencode and inhouse report true for a
    // read-only request, and claude_routine reports false for a writing one.
    bool write_flag_used;
  } cases[] = {
      {"claude, api key, model", &api_key, "claude", req(w, true, "m"),
       {"claude", "-p", "--output-format", "stream-json", "--bare", "--dangerously-skip-permissions", "--model", "m",
        "do it"}, true},
      {"claude, read-only, empty model", &plain, "claude", req(w, false, ""),
       {"claude", "-p", "--output-format", "stream-json", "do it"}, false},
      {"codex, read-only", &plain, "codex", req(w, false),
       {"codex", "exec", "--json", "--skip-git-repo-check", "--ephemeral", "--sandbox", "read-only", "do it"}, false},
      {"codex, writing, model", &plain, "codex", req(w, true, "o4"),
       {"codex", "exec", "--json", "--skip-git-repo-check", "--ephemeral", "--sandbox", "workspace-write", "--model",
        "o4", "do it"}, true},
      {"cursor, network, resume, mcps", &api_key, "cursor", cursor_req,
       {"cursor-agent", "-p", "--print", "--output-format", "stream-json", "--stream-partial-output", "--trust",
        "--workspace", w, "--force", "--sandbox", "disabled", "--resume", "r1", "--approve-mcps", "p"}, true},
      {"cursor, read-only, model", &plain, "cursor", cursor_ro,
       {"cursor-agent", "-p", "--print", "--output-format", "stream-json", "--stream-partial-output", "--trust",
        "--workspace", w, "--sandbox", "enabled", "--model", "gpt", "p"}, false},
      {"opencode not installed", &plain, "opencode", req(w, false, "m"), {"opencode", "run", "--model", "m", "do it"}, true},
      {"in-house", &plain, "inhouse", req(w, false), {"inhouse-coder", "--write", w, "do it"}, true},
      {"claude routine: record only", &plain, "claude_routine", req(w, true), {"claude-routine", w, "do it"}, false},
      {"builder: first 80 characters", &plain, "openhands_builder", req(w, true, "", std::string(79, 'x') + "\xC3\xA9" "zz"),
       {"openhands-builder", "--write", w, std::string(79, 'x') + "\xC3\xA9"}, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json a = c.driver->call(cmd("argv", c.adapter, c.request));
    ASSERT_TRUE(a.contains("argv")) << a.dump();
    // The whole list is compared, order included, with the prompt last. In the builder row 79
    // letters and one accented letter make 80 characters but 81 bytes; the accented letter
    // survives whole and "zz" is cut, so the limit counts characters and not bytes.
    EXPECT_EQ(a["argv"], Json(c.argv));
    EXPECT_EQ(a["write_flag_used"], c.write_flag_used);
  }
}

// Adapters treat the same shape differently. A message object gives Claude a null text, but Cursor
// turns it into JSON text with its keys in their order, "z" before "a". A wrong type can be an
// error, as with a path of 5 or a token count of "10", or be dropped, as with Codex's message 7.
// When Codex sends both ids, thread_id "t1" becomes the session.
TEST(AdapterEvents, EachAgentsLinesReadIntoEvents) {
  AgentsDriver d;
  struct Case {
    const char* adapter;
    const char* object;
    const char* want;  // the event's members that matter, "null" for an ignored line, "error" for a failure
  } cases[] = {
      {"claude", R"({"type":"system","session_id":"s"})", "null"},
      {"claude", R"({"type":"assistant","message":{"a":1}})", R"({"kind":"message","text":null})"},
      {"claude", R"({"kind":"file_changed","path":"f.txt"})", R"({"kind":"file_changed","path":"f.txt"})"},
      {"claude", R"({"type":"","kind":"result","text":"done"})", R"({"kind":"finished","text":"done"})"},
      {"claude", R"({"text":"no type"})", R"({"kind":"message","text":"no type"})"},
      {"claude", R"({"type":"assistant","path":5})", "error"},
      {"codex", R"({"type":"turn.completed","usage":{"input_tokens":10,"output_tokens":4}})",
       R"({"kind":"finished","tokens_in":10,"tokens_out":4,"reasoning_tokens":null})"},
      {"codex", R"({"type":"thread.started","thread_id":"t1","session_id":"s1"})", R"({"kind":"started","session_id":"t1"})"},
      {"codex", R"({"type":"item.completed","message":7})", R"({"kind":"tool_result","text":null})"},
      {"codex", R"({"type":"turn.completed","usage":{"input_tokens":"10"}})", "error"},
      {"cursor", R"({"type":"tool_call","tool_call":{"write":{"path":"w.txt"}}})", R"({"kind":"tool_call","path":"w.txt"})"},
      {"cursor", R"({"type":"assistant","message":{"z":[1,2],"a":"x"},"chatId":"c9"})",
       R"({"kind":"message","text":"{\"z\":[1,2],\"a\":\"x\"}","session_id":"c9"})"},
      {"cursor", R"({"type":"unknown_kind"})", "null"},
      {"opencode", R"({"type":"text","part":{"text":"inner"},"sessionID":"o1"})",
       R"({"kind":"message","text":"inner","session_id":"o1"})"},
      {"opencode", R"({"type":"tool","part":{"id":3},"path":"t.py"})", R"({"kind":"tool_call","text":"{\"id\":3}","path":"t.py"})"},
      {"inhouse", R"({"z":1,"a":"é"})", R"({"kind":"message","text":"{\"z\":1,\"a\":\"é\"}"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.adapter) + " " + c.object);
    Json a = d.call(Json{{"op", "parse"}, {"adapter", c.adapter}, {"object", Json::parse(c.object)}});
    // A line the adapter cannot read must give an error; an ignored line is a success whose event
    // is null.
    if (std::string(c.want) == "error") {
      EXPECT_TRUE(a.contains("error")) << a.dump();
      continue;
    }
    ASSERT_TRUE(a.contains("event")) << a.dump();
    if (std::string(c.want) == "null") {
      EXPECT_TRUE(a["event"].is_null()) << a.dump();
      continue;
    }
    Json want = Json::parse(c.want);
    // Only the wanted members are compared. Reading a missing key gives null, so a wanted null
    // holds for an absent member as well.
    for (const auto& [k, v] : want.items()) EXPECT_EQ(a["event"][k], v) << k;
    // Whatever was picked out of it, the event still carries the complete original object.
    EXPECT_EQ(a["event"]["raw"], Json::parse(c.object));
  }
}

// The recorded events travel in the message itself, so the adapters turn them into a result
// without a process to read from.
TEST(AdapterReplay, RecordedEventsGiveTheResultWithoutStartingAnything) {
  AgentsDriver d;
  auto replay = [&](const char* adapter, bool write, const char* recorded) {
    Json c = cmd("run", adapter, req("/tmp/vtr-replay", write));
    c["recorded"] = Json::parse(recorded);
    Json a = d.call(c);
    // An ASSERT cannot be used here, because it returns without a value and this lambda returns
    // the result.
    EXPECT_TRUE(a.contains("result")) << a.dump();
    return a["result"];
  };
  Json codex = replay("codex", false, R"([{"type":"thread.started","thread_id":"t"}])");
  EXPECT_EQ(codex["ok"], true);
  EXPECT_EQ(codex["write_flag_used"], false);
  // A replay reports "rec" as its session, even though the recorded line names thread "t".
  EXPECT_EQ(codex["session_id"], "rec");

  // Four lines give three events, because the system line is ignored. The file_changed with an
  // empty path still counts as an event but adds nothing to changed_files, which leaves only "a".
  Json claude = replay("claude", true,
                       R"([{"type":"system"},{"kind":"file_changed","path":"a"},{"kind":"file_changed","path":""},
                           {"type":"assistant","session_id":"real"}])");
  EXPECT_EQ(claude["ok"], true);
  EXPECT_EQ(claude["session_id"], "rec");
  EXPECT_EQ(claude["changed_files"], Json::array({"a"}));
  EXPECT_EQ(claude["events"].size(), 3u);

  // Cursor's tool call carries a path, yet it is not taken as a changed file. For opencode just
  // below, the path of a tool event is.
  Json cursor = replay("cursor", true, R"([{"type":"tool_call","tool_call":{"write":{"path":"w"}}}])");
  EXPECT_EQ(cursor["changed_files"], Json::array());

  Json opencode = replay("opencode", false, R"([{"type":"tool","path":"t.py"}])");
  EXPECT_EQ(opencode["changed_files"], Json::array({"t.py"}));
  // The request was read-only; opencode reports the write flag regardless.
  EXPECT_EQ(opencode["write_flag_used"], true);

  // Nothing recorded is a successful run with no events, not a failure.
  Json empty = replay("claude", false, "[]");
  EXPECT_EQ(empty["ok"], true);
  EXPECT_EQ(empty["events"], Json::array());
}

// The fakes stand in for claude and codex and record their calls, so the test can tell whether
// anything was started. No fake is added for opencode.
TEST(AdapterRun, LiveOnlyWhenEnabledAndOnlyForWhatIsInstalled) {
  vtr::fakes::FakeBin bin;
  bin.add("claude", {{"stdout", "{\"type\":\"assistant\",\"text\":\"hi\"}\n"}, {"record_env", "*"}});
  bin.add("codex", {{"stdout", "{\"type\":\"turn.completed\"}\n"}});
  const std::string w = bin.file("work");
  {
    // CODING_AGENT_LIVE is not set for this driver. Claude is found and refused for that reason,
    // while opencode reports the missing program first although live runs are off for it too. Both
    // results still say whether the write flag would have been used.
    AgentsDriver off(vtr::test::EnvVars{{"PATH", bin.path_first()}});
    Json a = off.call(cmd("run", "claude", req(w, true)));
    EXPECT_EQ(a["result"]["error"], "live_not_enabled") << a.dump();
    EXPECT_EQ(a["result"]["write_flag_used"], true);
    Json o = off.call(cmd("run", "opencode", req(w, true)));
    EXPECT_EQ(o["result"]["error"], "binary_missing") << o.dump();
    EXPECT_EQ(o["result"]["write_flag_used"], true);
    // The refused run must not have reached the program at all.
    EXPECT_TRUE(bin.calls("claude").empty());
  }
  // "TRUE" in capitals is enough to enable live runs. Of the two provider keys only
  // ANTHROPIC_API_KEY is listed in _VTR_OWNED_AUTH, so the child should lose that one and keep the
  // user's own OPENAI_API_KEY.
  AgentsDriver on(vtr::test::EnvVars{{"PATH", bin.path_first()}, {"CODING_AGENT_LIVE", "TRUE"}, {"OPENAI_API_KEY", "user-own"},
                   {"ANTHROPIC_API_KEY", "owned"}, {"_VTR_OWNED_AUTH", "ANTHROPIC_API_KEY"},
                   {"BRIDGE_TOKEN", "br"}, {"BRIDGE_NATIVE_TOKEN", "nt"}});
  Json a = on.call(cmd("run", "claude", req(w, false)));
  ASSERT_TRUE(a.contains("result")) << a.dump();
  EXPECT_EQ(a["result"]["ok"], true);
  EXPECT_EQ(a["result"]["events"][0]["text"], "hi");
  auto calls = bin.calls("claude");
  // Checked with ASSERT because calls[0] is read next and must exist.
  ASSERT_EQ(calls.size(), 1u);
  const Json& env = calls[0]["env"];
  EXPECT_EQ(env.value("OPENAI_API_KEY", ""), "user-own");
  EXPECT_FALSE(env.contains("ANTHROPIC_API_KEY"));
  EXPECT_FALSE(env.contains("BRIDGE_TOKEN"));
  EXPECT_FALSE(env.contains("BRIDGE_NATIVE_TOKEN"));
  // The marker itself is passed on to the child, though the key it names is held back.
  EXPECT_EQ(env.value("_VTR_OWNED_AUTH", ""), "ANTHROPIC_API_KEY");

  // A live read-only Codex run does not count its "--sandbox read-only" as the write flag.
  Json c = on.call(cmd("run", "codex", req(w, false)));
  EXPECT_EQ(c["result"]["ok"], true) << c.dump();
  EXPECT_EQ(c["result"]["write_flag_used"], false);

  // A prompt that would read as an option starts nothing.
  Json dash = on.call(cmd("run", "claude", req(w, false, "", "--dangerously-skip-permissions")));
  EXPECT_TRUE(dash.contains("error")) << dash.dump();
  // Still the one call from the first live run, which shows that the refused prompt did not start
  // a second.
  EXPECT_EQ(bin.calls("claude").size(), 1u);
}

// The in-house adapter needs no fake program: it writes one fixed file into the workdir, and only
// when writing is allowed.
TEST(AdapterRun, InhouseWritesItsOneFile) {
  vtr::test::TempDir dir;
  AgentsDriver d;
  Json a = d.call(cmd("run", "inhouse_stub", req(dir.str(), true)));
  ASSERT_TRUE(a.contains("result")) << a.dump();
  EXPECT_EQ(a["result"]["session_id"], "inhouse");
  EXPECT_EQ(a["result"]["changed_files"], Json::array({"inhouse_change.txt"}));
  EXPECT_EQ(a["result"]["events"][0]["kind"], "finished");
  EXPECT_EQ(a["result"]["events"][0]["text"], "done");
  EXPECT_EQ(vtr::test::read_file(dir / "inhouse_change.txt"), "ok\n");

  // Removed first, since the file left by the writing run would make the read-only check below
  // fail.
  std::filesystem::remove(dir / "inhouse_change.txt");
  Json ro = d.call(cmd("run", "inhouse", req(dir.str(), false)));
  EXPECT_EQ(ro["result"]["changed_files"], Json::array());
  EXPECT_FALSE(std::filesystem::exists(dir / "inhouse_change.txt"));

  // A workdir that does not exist is an error, and the adapter must not create it to make room for
  // its file.
  Json missing = d.call(cmd("run", "inhouse", req((dir / "absent").string(), true)));
  EXPECT_TRUE(missing.contains("error")) << missing.dump();
  EXPECT_FALSE(std::filesystem::exists(dir / "absent"));
}

// The guard applies only when VELTRANE_ENV is exactly "cloud"; "Cloud" and " cloud" load adapters
// as usual. Under the guard codex_cloud and inhouse still load, and a name nobody knows is
// reported as unknown, not as excluded.
TEST(Loader, NamesAndTheCloudGuard) {
  struct Case {
    const char* env;  // VELTRANE_ENV, nullptr: unset
    const char* name;
    const char* loads_as;  // nullptr: refused with `error`
    const char* error;
  } cases[] = {
      {nullptr, "inhouse_stub", "inhouse", nullptr},
      {nullptr, "openhands_builder", "openhands_builder", nullptr},
      {nullptr, "DORV", nullptr, "unknown coding adapter 'DORV'"},
      {"cloud", "codex", nullptr, "BYO adapter 'codex' excluded from cloud builds (LD-03)"},
      {"cloud", "opencode", nullptr, "BYO adapter 'opencode' excluded from cloud builds (LD-03)"},
      {"cloud", "codex_cloud", "codex_cloud", nullptr},
      {"cloud", "inhouse", "inhouse", nullptr},
      {"cloud", "nope", nullptr, "unknown coding adapter 'nope'"},
      {"Cloud", "claude", "claude", nullptr},
      {" cloud", "cursor", "cursor", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.env ? c.env : "-") + " " + c.name);
    vtr::test::EnvVars env;
    if (c.env) env["VELTRANE_ENV"] = c.env;
    // The variable is given to the driver when it starts, so each row needs a driver of its own.
    AgentsDriver d(env);
    Json a = d.call(Json{{"op", "load"}, {"adapter", c.name}});
    if (c.loads_as) {
      // The answer carries the adapter's own name, not the one asked for: "inhouse_stub" loads as
      // "inhouse".
      EXPECT_EQ(a["name"], c.loads_as) << a.dump();
    } else {
      EXPECT_EQ(a["error"], c.error) << a.dump();
      EXPECT_EQ(a["name"], c.name);
      // The expected kind follows from the message: those starting with "BYO" come from the guard,
      // the others from an unknown name.
      EXPECT_EQ(a["kind"], std::string(c.error).rfind("BYO", 0) == 0 ? "cloud_guard" : "unknown_name");
    }
  }
}

TEST(OwnedCredentials, ChildEnvironmentLeavesOutWhatThePlatformOwns) {
  // The marker is split at commas and nothing is trimmed. The entry " CUSTOM_Y" keeps its space
  // and so does not match CUSTOM_Y, which stays in the child's environment, while CUSTOM_X and
  // ANTHROPIC_API_KEY are taken out. The two bridge tokens go without being listed.
  AgentsDriver d(vtr::test::EnvVars{{"OPENAI_API_KEY", "user"}, {"ANTHROPIC_API_KEY", "a"}, {"CUSTOM_X", "1"}, {"CUSTOM_Y", "2"},
                  {"_VTR_OWNED_AUTH", "CUSTOM_X,, CUSTOM_Y,ANTHROPIC_API_KEY"}, {"BRIDGE_TOKEN", "b"},
                  {"BRIDGE_NATIVE_TOKEN", "n"}, {"OTHER", "keep"}});
  // Without a base the message has no "base" member, and the driver works from its own
  // environment.
  auto child = [&](Json base = nullptr) {
    Json c = {{"op", "child_env"}};
    if (!base.is_null()) c["base"] = base;
    return d.call(c)["env"];
  };
  Json env = child();
  for (const char* kept : {"OPENAI_API_KEY", "CUSTOM_Y", "OTHER", "_VTR_OWNED_AUTH"}) EXPECT_TRUE(env.contains(kept)) << kept;
  for (const char* gone : {"ANTHROPIC_API_KEY", "CUSTOM_X", "BRIDGE_TOKEN", "BRIDGE_NATIVE_TOKEN"})
    EXPECT_FALSE(env.contains(gone)) << gone;

  Json set = d.call(Json{{"op", "set_config"}, {"config", {{"OPENAI_API_KEY", "platform"}, {"PLAIN", "v"}}}});
  // The old entries and the newly configured provider key are merged and sorted. The entry with
  // the leading space comes first, because a space sorts before letters; the empty entry between
  // the two commas is gone, and PLAIN is not added because it is not a credential.
  EXPECT_EQ(set["marker"], " CUSTOM_Y,ANTHROPIC_API_KEY,CUSTOM_X,OPENAI_API_KEY");
  // The same key was kept a few lines earlier; configuring it made it the platform's.
  EXPECT_FALSE(child().contains("OPENAI_API_KEY"));
  EXPECT_EQ(d.call(Json{{"op", "owned"}, {"name", "OPENAI_API_KEY"}})["owned"], true);
  EXPECT_EQ(d.call(Json{{"op", "owned"}, {"name", "PLAIN"}})["owned"], false);

  // A base map: its own marker counts; a provider key nothing marked stays until it is marked.
  Json base = {{"GITHUB_TOKEN", "g"}, {"MINE", "m"}, {"_VTR_OWNED_AUTH", "MINE"}};
  Json from_base = child(base);
  EXPECT_EQ(from_base.value("GITHUB_TOKEN", ""), "g");
  EXPECT_FALSE(from_base.contains("MINE"));
  // The mark is held by the driver and not by the map: the same base, whose own marker still names
  // only MINE, now loses GITHUB_TOKEN too.
  d.call(Json{{"op", "mark_owned"}, {"names", {"GITHUB_TOKEN"}}});
  EXPECT_FALSE(child(base).contains("GITHUB_TOKEN"));
}

TEST(OwnedCredentials, ConfigWithoutMarkingWritesNoMarker) {
  AgentsDriver d;
  Json set = d.call(Json{{"op", "set_config"}, {"config", {{"OPENAI_API_KEY", "p"}}}, {"mark_auth", false}});
  // Null means that no marker was written, unlike the empty string further down.
  EXPECT_TRUE(set["marker"].is_null());
  // Still never handed to a child: it is the platform's configuration.
  EXPECT_FALSE(d.call(Json{{"op", "child_env"}, {"base", {{"OPENAI_API_KEY", "p"}}}})["env"].contains("OPENAI_API_KEY"));
  Json empty = d.call(Json{{"op", "set_config"}, {"config", {{"PLAIN", "v"}}}});
  // Here marking is on but the configuration holds no credential, so the marker is written and is
  // empty.
  EXPECT_EQ(empty["marker"], "");
}

TEST(DotEnv, LinesAsTheFileHoldsThem) {
  vtr::test::TempDir root;
  // The first "=" splits a line, so "B=c=d" gives "c=d". One pair of quotes is removed, which
  // leaves the inner pair of Q in place. A "#" after a value belongs to the value, and "export"
  // stays part of the key. A lone carriage return ends a line too, so A2 is given twice and the
  // later one wins.
  root.write(".env",
             "A = 'x'\r\nB=c=d\n# comment\nnoequals\nexport E=1\nQ=\"'both'\"\nH=v # not a comment\n"
             "A2=first\rA2=second\n  \n");
  // The byte 0xFF cannot occur in UTF-8, so this file cannot be read as text.
  root.write("bad.env", "K=\xff\n");
  // A copy of the driver two folders down: its repository root is the scratch folder.
  std::filesystem::create_directories(root / "build/bin");
  std::filesystem::copy_file(VTR_BIN_DIR "/vtr-agents-driver", root / "build/bin/vtr-agents-driver");
  std::filesystem::permissions(root / "build/bin/vtr-agents-driver", std::filesystem::perms::owner_all);
  AgentsDriver d({}, (root / "build/bin/vtr-agents-driver").string());
  Json want = {{"A", "x"}, {"A2", "second"}, {"B", "c=d"}, {"H", "v # not a comment"}, {"Q", "'both'"}, {"export E", "1"}};
  // No path is given, so the driver has to find the file from its own place on disk.
  EXPECT_EQ(d.call(Json{{"op", "dotenv"}})["env"], want);
  EXPECT_EQ(d.call(Json{{"op", "dotenv"}, {"path", (root / ".env").string()}})["env"], want);
  // A missing file counts as an empty one, whereas the unreadable file below is an error.
  EXPECT_EQ(d.call(Json{{"op", "dotenv"}, {"path", (root / "none.env").string()}})["env"], Json::object());
  EXPECT_TRUE(d.call(Json{{"op", "dotenv"}, {"path", (root / "bad.env").string()}}).contains("error"));
}

}  // namespace
