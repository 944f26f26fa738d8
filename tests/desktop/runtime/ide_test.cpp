// IDE launch and the local command-line agents on a scratch machine: desktop entries, a fake
// `gio`, fake IDE tools and agents.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "desktop/runtime/ide.hpp"
#include "tests/fakes/macos/fake_machine.hpp"
#include "tests/support/support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vtr::sessions::kNoIdeText;

// Holds one scratch machine and the list of revealed folders for the tests. The table test builds
// a further machine for each row and uses only the list from here.
class Ide : public ::testing::Test {
 protected:
  void SetUp() override { m_.apply_here(); }

  std::string folder(const std::string& name) { return (m_.home() / "ventures" / name).string(); }
  // Runs open_coding_ide; the answer or the error, and what was revealed.
  std::string open(const std::string& provider, const std::string& dir) {
    // The search path is the fake tools' folder alone, so the outcome depends on which tools a
    // test has added there.
    auto got = vtr::sessions::open_coding_ide(provider, dir, m_.bin().dir(),
                                              [&](const std::string& f) { revealed_.push_back(f); });
    // Joining answer and error into one string lets a test check either outcome with a single
    // comparison; the prefix keeps an error from passing as an answer.
    return got ? *got : "error: " + got.error();
  }

  vtr::fakes::FakeMachine m_;
  std::vector<std::string> revealed_;
};

// Each row sets up desktop entries and tools, then checks four things: the answer, the entries
// given to gio, the tools that ran, and whether the folder was revealed.
TEST_F(Ide, ProvidersOpenWhatSuitsThem) {
  struct Case {
    std::string provider;
    std::vector<std::pair<std::string, bool>> apps;  // desktop entries (name, in the user's folder)
    // One exit code serves every launch in a row: with 0 the first entry tried succeeds, with 1
    // they all fail and the search moves on to the tools.
    int gio_exit;
    std::map<std::string, int> tools;  // IDE tools on PATH and their exit codes
    std::string answer;
    std::vector<std::string> launched;  // entries given to gio, in order
    std::vector<std::string> ran;       // tools that ran with the folder
    bool revealed;
  };
  // The second row shows the full fallback: gio fails for Cursor, then for Visual Studio Code, and
  // the tool `code` finally opens the folder. In the third there are no entries, `cursor` exits
  // with 2 and `code` is tried next. Only rows ending in kNoIdeText reveal the folder; an
  // unsupported provider or a missing opencode does not. The mixed case and blanks in the names
  // check that both are ignored.
  const Case cases[] = {
      {" Codex ", {{"Visual Studio Code", true}}, 0, {{"code", 0}},
       "Opened the IDE on this venture. Codex is writing into that folder.", {"Visual Studio Code"}, {}, false},
      {"CLAUDE", {{"Cursor", false}, {"Visual Studio Code", true}}, 1, {{"code", 0}},
       "Opened the IDE. Claude Code --ide will attach this session to that window.",
       {"Cursor", "Visual Studio Code"}, {"code"}, false},
      {"claude", {}, 0, {{"cursor", 2}, {"code", 0}},
       "Opened the IDE. Claude Code --ide will attach this session to that window.", {}, {"cursor", "code"}, false},
      {"cursor", {{"Visual Studio Code", false}}, 0, {{"code", 0}}, "error: " + std::string(kNoIdeText), {}, {},
       true},
      {"Cursor", {{"Cursor", true}}, 0, {},
       "Opened Cursor on this venture. The ACP session is editing that window.", {"Cursor"}, {}, false},
      {"codex", {}, 0, {{"cursor", 1}}, "error: " + std::string(kNoIdeText), {}, {"cursor"}, true},
      {"zuviri", {{"Cursor", false}}, 0, {{"cursor", 0}},
       "Quorlin Computer Use runs in this pane. There is no separate IDE to open.", {}, {}, false},
      {"vim", {{"Cursor", false}}, 0, {}, "error: unsupported provider: vim", {}, {}, false},
      {"opencode", {}, 0, {}, "error: opencode is not on PATH", {}, {}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + " #" + std::to_string(n));
    // A fresh machine for each row keeps the entries, tools and recorded calls of earlier rows out
    // of this one.
    vtr::fakes::FakeMachine m;
    m.apply_here();
    std::map<std::string, fs::path> entries;
    for (const auto& [name, user] : c.apps) entries[name] = m.add_app(name, user);
    m.bin().add("gio", {{"exit_code", c.gio_exit}});
    for (const auto& [tool, code] : c.tools) m.bin().add(tool, {{"exit_code", code}});
    // The first row gets v0/site, the next v1/site, matching the number in the trace. The folder
    // is not made here, so finding it afterwards shows that the call made it.
    const std::string dir = (m.home() / "ventures" / ("v" + std::to_string(n++)) / "site").string();
    // The list belongs to the fixture and outlives a row, so an earlier reveal would otherwise be
    // counted again.
    revealed_.clear();
    auto got = vtr::sessions::open_coding_ide(c.provider, dir, m.bin().dir(),
                                              [&](const std::string& f) { revealed_.push_back(f); });
    EXPECT_EQ(got ? *got : "error: " + got.error(), c.answer);
    EXPECT_TRUE(fs::is_directory(dir)) << "the folder is made first, whatever the provider";

    std::vector<std::string> launched;
    for (const auto& call : m.bin().calls("gio")) {
      std::vector<std::string> argv = call["argv"];
      // The expected arguments are the program, "launch", the entry's path and the folder. The
      // size must hold before they are indexed.
      ASSERT_EQ(argv.size(), 4u);
      EXPECT_EQ(argv[1], "launch");
      EXPECT_EQ(argv[3], dir);
      // The path is turned back into the entry's name. A path that matches no entry adds nothing,
      // so it shows up as a missing name in the comparison below.
      for (const auto& [name, entry] : entries)
        if (entry.string() == argv[2]) launched.push_back(name);
    }
    EXPECT_EQ(launched, c.launched);
    std::vector<std::string> ran;
    for (const auto& [tool, code] : c.tools)
      for (const auto& call : m.bin().calls(tool)) {
        EXPECT_EQ(call["argv"].size(), 2u);
        EXPECT_EQ(call["argv"][1], dir);
        ran.push_back(tool);
      }
    // Calls are gathered tool by tool in the map's order, which says nothing about which ran
    // first. Both lists are sorted, so {"cursor", "code"} is compared as {"code", "cursor"}.
    std::vector<std::string> want_ran = c.ran;
    std::sort(ran.begin(), ran.end());
    std::sort(want_ran.begin(), want_ran.end());
    EXPECT_EQ(ran, want_ran);
    EXPECT_EQ(revealed_, c.revealed ? std::vector<std::string>{dir} : std::vector<std::string>{});
  }
}

TEST_F(Ide, OpencodeWebIsLeftRunningInTheFolder) {
  m_.bin().add("opencode", {{"linger", 30}});
  const std::string dir = folder("oc");
  EXPECT_EQ(open(" OpenCode", dir), "Opened the OpenCode web IDE on this venture. ACP is the live session.");
  // The agent is started without being waited for, so its call may be recorded only after `open`
  // has returned. Indexing the first call needs this wait.
  ASSERT_TRUE(vtr::test::wait_until([&] { return !m_.bin().calls("opencode").empty(); }));
  auto call = m_.bin().calls("opencode")[0];
  EXPECT_EQ(call["argv"].size(), 2u);
  EXPECT_EQ(call["argv"][1], "web");
  // The folder reaches the agent as its working directory, not as an argument.
  EXPECT_EQ(call["cwd"], dir);
  const pid_t pid = call["pid"].get<int>();
  EXPECT_TRUE(vtr::fakes::process_running(pid)) << "not waited for";
  ::kill(pid, SIGKILL);
  // The lingering process must be gone before the test ends, or it would outlast the machine it
  // runs on.
  EXPECT_TRUE(vtr::fakes::wait_until_gone(pid));
}

// A plain file stands where a parent folder is needed, which gives ENOTDIR, number 20 on Linux.
// The provider is one that opens no IDE, so the error shows the folder is made even then.
TEST_F(Ide, AFolderThatCannotBeMadeIsTheError) {
  vtr::test::write_file(m_.home() / "plain", "x");
  EXPECT_EQ(open("zuviri", (m_.home() / "plain" / "site").string()), "error: Not a directory (os error 20)");
}

TEST_F(Ide, LocalAgentsVenvFirstThenInstalledTools) {
  const fs::path venv = m_.data() / "zuviri-venv" / "bin" / "zuviri";
  const std::string claude = m_.bin().add("claude");
  const std::string cursor = m_.bin().add("cursor-agent");
  m_.add_app("Codex");  // an application without its command-line tool is left out

  // Not on the shell PATH: the data folder's copy; none at all: no entry.
  EXPECT_EQ(vtr::sessions::to_json(vtr::sessions::list_local_clis(m_.bin().dir())).dump(),
            nlohmann::ordered_json::array({{{"name", "cursor"}, {"bin", "cursor-agent"}, {"path", cursor}},
                         {{"name", "claude"}, {"bin", "claude"}, {"path", claude}}})
                .dump());
  m_.add_file(venv);
  // The copy needs its execute bit to count as a program that can be run.
  fs::permissions(venv, fs::perms::owner_all);
  auto listed = vtr::sessions::list_local_clis(m_.bin().dir());
  // The data folder's copy joins the two installed tools and comes first.
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].name, "zuviri");
  EXPECT_EQ(listed[0].bin, "zuviri");
  EXPECT_EQ(listed[0].path, venv.string());

  // On the PATH it wins over the data folder's copy.
  const std::string on_path = m_.bin().add("zuviri");
  listed = vtr::sessions::list_local_clis(m_.bin().dir());
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed[0].path, on_path);
}

}  // namespace
