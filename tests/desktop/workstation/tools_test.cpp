// The tool search orders, the setup check, the connection record and the venture folder's git
// repository, on a scratch machine.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <thread>

#include <spdlog/sinks/ostream_sink.h>

#include "common/log/log.hpp"
#include "desktop/workstation/docker.hpp"
#include "desktop/workstation/perms.hpp"
#include "desktop/workstation/tools.hpp"
#include "desktop/workstation/ventures.hpp"
#include "tests/fakes/macos/fake_machine.hpp"
#include "tests/support/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace tools = vtr::workstation::tools;
using vtr::fakes::FakeMachine;

// Gives nothing both for a name that is not in the list and for a tool without a program.
std::optional<fs::path> cli_of(const std::vector<tools::LocalTool>& list, const std::string& name) {
  for (const auto& t : list)
    if (t.name == name) return t.cli_path;
  return std::nullopt;
}

// Only the exact "automation" opens the automation pane; "docker" opens none.
TEST(PrivacyPane, ThePagesValueChoosesThePane) {
  // The comparison is exact, so a capital letter or a leading space falls back to the
  // accessibility pane, as does a missing value. The empty string for docker means there is no
  // pane to open.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "Privacy_Accessibility"},  {"accessibility", "Privacy_Accessibility"},
      {"automation", "Privacy_Automation"},     {"Automation", "Privacy_Accessibility"},
      {" automation", "Privacy_Accessibility"}, {"docker", ""},
  };
  for (const auto& [pane, want] : cases) EXPECT_EQ(vtr::workstation::perms::privacy_pane_for(pane), want) << pane.value_or("(none)");
}

TEST(ListLocalTools, SearchOrders) {
  struct Case {
    const char* name;
    // Whatever the case leaves in `search` becomes the search path. A case that does not touch it
    // runs without one.
    std::function<void(FakeMachine&, std::string& search)> arrange;
    const char* tool;
    std::function<std::optional<fs::path>(FakeMachine&)> cli;
  };
  const std::vector<Case> cases = {
      {"cursor-agent in the home folder wins over cursor on the search path",
       [](FakeMachine& m, std::string& search) {
         // The .yarn folder is not on the search path, while bin is. The better name still wins
         // from there, so the names are tried in order first, and the places within each name.
         m.add_file(m.home() / ".yarn/bin/cursor-agent");
         m.add_file(m.home() / "bin/cursor");
         search = (m.home() / "bin").string();
       },
       "cursor", [](FakeMachine& m) { return m.home() / ".yarn/bin/cursor-agent"; }},
      {"the search path wins within one name",
       [](FakeMachine& m, std::string& search) {
         m.add_file(m.home() / "bin/agent");
         m.add_file(m.place("/usr/local/bin/agent"));
         // The folder that does not exist comes first on the path and must simply be passed over.
         // Both remaining places hold the same name, so only the order of places decides.
         search = "/nonexistent:" + (m.home() / "bin").string();
       },
       "cursor", [](FakeMachine& m) { return m.home() / "bin/agent"; }},
      {"a bundle-only Cursor gets its bundled program",
       [](FakeMachine& m, std::string&) {
         // The bundle holds two files. The one under MacOS shows that the app is there, but the
         // path reported must be the command-line program under Resources.
         m.add_file(m.place("/Applications/Cursor.app/Contents/MacOS/Cursor"));
         m.add_file(m.place("/Applications/Cursor.app/Contents/Resources/app/bin/cursor"));
       },
       "cursor", [](FakeMachine& m) { return m.place("/Applications/Cursor.app/Contents/Resources/app/bin/cursor"); }},
      {"a folder is not a program",
       [](FakeMachine& m, std::string&) { fs::create_directories(m.home() / ".local/bin/claude"); },
       "claude", [](FakeMachine&) { return std::nullopt; }},
      {"Claude's local install", [](FakeMachine& m, std::string&) { m.add_file(m.home() / ".claude/local/claude"); },
       "claude", [](FakeMachine& m) { return m.home() / ".claude/local/claude"; }},
      {"Codex from its app's plugin folder",
       [](FakeMachine& m, std::string&) { m.add_file(m.home() / ".codex/plugins/.plugin-appserver/codex"); },
       "codex", [](FakeMachine& m) { return m.home() / ".codex/plugins/.plugin-appserver/codex"; }},
      {"zuviri only on the search path, not in the seven places",
       [](FakeMachine& m, std::string&) { m.add_file(m.home() / ".local/bin/zuviri"); },
       "zuviri", [](FakeMachine&) { return std::nullopt; }},
      {"zuviri from the builder's environment",
       [](FakeMachine& m, std::string&) { m.add_file(m.data() / "zuviri-venv/bin/zuviri"); },
       "zuviri", [](FakeMachine& m) { return m.data() / "zuviri-venv/bin/zuviri"; }},
  };
  for (const auto& c : cases) {
    FakeMachine m;
    m.apply_here();
    std::string search;
    c.arrange(m, search);
    // An empty string is turned into a default SearchPath, so that these cases run with no search
    // path given instead of one holding an empty text.
    auto list = tools::list_local_tools(search.empty() ? tools::SearchPath{} : tools::SearchPath{search});
    // The list has four entries on every machine arranged here; a tool that was not found stays in
    // it, without a path.
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(cli_of(list, c.tool), c.cli(m)) << c.name;
    for (const auto& t : list) {
      if (t.name != c.tool) continue;
      EXPECT_EQ(t.installed, c.cli(m).has_value()) << c.name;
      if (t.name == "zuviri") {
        // No case connects anything, so for zuviri being installed is already enough to count as
        // connected.
        EXPECT_EQ(t.connected, t.installed) << c.name;
      }
    }
  }
}

TEST(SetupNeeded, MarkersThenTheEngine) {
  struct Case {
    const char* name;
    bool mac_marker, docker_marker;
    // The exit code of the fake docker program stands for the engine's state: 0 is running, 1 is
    // down.
    std::optional<int> docker_exit;  // none: no docker program
    bool needed;
  };
  // Setup is needed when the mac marker is missing, whatever docker says, as the first row shows.
  // With that marker present, either the docker marker or a running engine is enough, so the
  // second row passes with its engine down.
  for (const auto& c : std::vector<Case>{{"fresh machine", false, true, 0, true},
                                         {"both markers, engine down", true, true, 1, false},
                                         {"setup seen, engine running", true, false, 0, false},
                                         {"setup seen, engine down", true, false, 1, true},
                                         {"setup seen, no docker", true, false, std::nullopt, true}}) {
    FakeMachine m;
    m.apply_here();
    if (c.mac_marker) m.add_file(m.data() / "mac_setup_seen.json");
    if (c.docker_marker) m.add_file(m.data() / "docker_setup_seen.json");
    if (c.docker_exit) m.bin().add("docker", {{"exit_code", *c.docker_exit}});
    EXPECT_EQ(tools::setup_needed(), c.needed) << c.name;
  }
}

// Connecting adds a key to a record that both tools share. If two threads read the same old record
// and each wrote back its own addition, the later write would drop the other's key.
TEST(ConnectLocalTool, ConcurrentConnectionsKeepEachOthersKeys) {
  FakeMachine m;
  m.apply_here();
  m.bin().add("codex");
  m.bin().add("claude");
  const std::string search = m.bin().dir();
  std::vector<std::thread> threads;
  // Odd numbers connect claude and even ones codex, four threads each, so both different and equal
  // keys meet.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { (void)tools::connect_local_tool(i % 2 ? "claude" : "codex", search); });
  // The threads use the machine and the search string by reference, so they must end before the
  // record is read and before either goes out of scope.
  for (auto& t : threads) t.join();
  auto keys = tools::load_connected();
  // The order of the record depends on which thread came first, so it is sorted before the
  // comparison. Equality then also shows that four connections of one tool leave a single key.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"claude", "codex"}));
}

TEST(VentureWorkspace, AMissingGitIsLoggedAndTheFolderStillMade) {
  FakeMachine m;
  m.apply_here();
  m.bin().add("git");
  std::ostringstream logged;
  // The sink keeps a reference to the local stream, so it has to be taken out again before the
  // stream is destroyed.
  vtr::log::set_sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(logged));
  // These paths are shared by the whole process, so an entry left behind would reach later tests.
  auto& paths = vtr::process::ToolPaths::global();
  struct Case {
    const char* venture;
    bool git_installed;
  };
  std::map<std::string, fs::path> folders;
  for (const auto& c : {Case{"with-git", true}, Case{"without-git", false}}) {
    SCOPED_TRACE(c.venture);
    // The uninstalled folder is never created, so starting git from this path fails with error 2,
    // the text expected in the log.
    if (!c.git_installed) paths.set("git", (m.home() / "uninstalled" / "git").string());
    auto folder = vtr::workstation::ide::ensure_venture_workspace(m.data(), c.venture, std::nullopt);
    // Comes before the assertion, which would leave the test on failure with the override still in
    // place. For the first venture there is no override to remove.
    paths.remove("git");
    ASSERT_TRUE(folder) << folder.error();
    // The marker file is expected in both rounds: a missing git costs the folder its repository
    // and nothing else.
    EXPECT_TRUE(fs::is_regular_file(*folder / vtr::workstation::ide::kMarkerName));
    folders[c.venture] = *folder;
  }
  vtr::log::set_sink(nullptr);

  auto calls = m.bin().calls("git");
  // The single recorded call belongs to with-git; the other round never reached the fake program.
  ASSERT_EQ(calls.size(), 1u);
  // Git is started inside the venture folder itself. Element 0 of argv is the program, so the
  // subcommand is element 1.
  EXPECT_EQ(calls[0]["cwd"], folders["with-git"].string());
  EXPECT_EQ(calls[0]["argv"][1], "init");
  EXPECT_NE(logged.str().find("venture folder " + folders["without-git"].string() +
                              " has no git repository: git is not installed: No such file or directory (os error 2)"),
            std::string::npos)
      << logged.str();
  // A folder that got its repository must leave no line in the log, so the message above cannot be
  // one that is written every time.
  EXPECT_EQ(logged.str().find(folders["with-git"].string()), std::string::npos) << logged.str();
}

}  // namespace
