// The Linux counterparts of the macOS facilities, against a scratch machine.
#include <gtest/gtest.h>

#include "platform/macos/macos.hpp"
#include "tests/fakes/macos/fake_machine.hpp"
#include "tests/support/support.hpp"

namespace {

namespace fs = std::filesystem;

TEST(FindApp, SystemEntriesComeFirstAndOnlyTheDesktopEntryNameCounts) {
  vtr::fakes::FakeMachine m;
  m.apply_here();
  const fs::path system = m.system_share() / "applications";
  const fs::path user = m.data_home() / "applications";
  vtr::test::write_file(system / "a-other.desktop", "[Other Group]\nName=Codex\n[Desktop Entry]\nName=Codex CLI\n");
  fs::create_directories(system / "nested");
  vtr::test::write_file(system / "nested" / "claude.desktop", "# comment\n[Desktop Entry]\nName = Claude\n");
  vtr::test::write_file(system / "notes.txt", "[Desktop Entry]\nName=Notes\n");
  const fs::path user_cursor = m.add_app("Cursor", true);
  const fs::path system_cursor = m.add_app("Cursor");

  struct Case {
    const char* name;
    std::optional<fs::path> found;
  };
  for (const auto& c : std::vector<Case>{{"Cursor", system_cursor},
                                         {"Claude", system / "nested" / "claude.desktop"},
                                         {"Codex", std::nullopt},
                                         {"Notes", std::nullopt},
                                         {"cursor", std::nullopt}})
    EXPECT_EQ(vtr::macos::find_app(c.name), c.found) << c.name;

  fs::remove(system_cursor);
  EXPECT_EQ(vtr::macos::find_app("Cursor"), user_cursor);
}

TEST(OpenApp, LaunchesTheEntryThroughGioAndNothingWithoutOne) {
  vtr::fakes::FakeMachine m;
  m.apply_here();
  m.bin().add("gio", {{"exit_code", 3}});
  const fs::path entry = m.add_app("Cursor");

  auto by_path = vtr::macos::open_app(entry.string());
  ASSERT_TRUE(by_path) << by_path.error();
  EXPECT_EQ(*by_path, 3);
  ASSERT_TRUE(vtr::macos::open_app("Cursor"));
  EXPECT_FALSE(vtr::macos::open_app("Codex"));
  EXPECT_FALSE(vtr::macos::open_app((m.home() / "missing.desktop").string()));
  auto calls = m.bin().calls("gio");
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) EXPECT_EQ(call["argv"], nlohmann::json::array({m.bin().dir() + "/gio", "launch", entry.string()}));
}

TEST(BoundedTools, AToolThatHangsIsKilledAndCountsAsRefused) {
  vtr::fakes::FakeMachine m;
  m.apply_here();
  struct Case {
    nlohmann::json state;
    bool allowed;
  };
  for (const auto& c : std::vector<Case>{{nlohmann::json::object(), true}, {{{"exit_code", 1}}, false}}) {
    m.bin().add("wmctrl", c.state);
    EXPECT_EQ(vtr::macos::automation_allowed("Cursor"), c.allowed) << c.state.dump();
  }
  m.bin().add("wmctrl", {{"delay", 30}});
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(vtr::macos::automation_allowed("Cursor"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
  auto calls = m.bin().calls("wmctrl");
  EXPECT_FALSE(vtr::fakes::process_running(calls.back()["pid"].get<pid_t>()));
  EXPECT_EQ(calls.back()["argv"][1], "-l");
}

}  // namespace
