/*
 * Drives the shell's event handlers with hand-made run, window and tray events and checks their
 * effect on real webview windows and on fake session registries. The fakes write to one shared
 * log, so a test can compare both which registries were stopped and in what order. State reaches
 * the handlers through the app, so a test that needs the shutdown to find registries calls
 * manage_state first. Two further groups check the menu builder and the creation of private
 * folders without the fixture.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "common/files/files.hpp"
#include "desktop/shell/config.hpp"
#include "common/sync/thread.hpp"
#include "desktop/shell/handlers.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vtr::shell;
using namespace std::chrono_literals;

// Registries that log what the shutdown asks of them.
struct Log {
  std::vector<std::string> steps;
};
// Can be told to fail, unlike the two registries below, whose stop calls return nothing. The step
// is logged before the failure, so a refused stop still appears in the log.
struct Stdio : vtr::commands::StdioSessions {
  Log* log;
  bool fail = false;
  explicit Stdio(Log* l) : log(l) {}
  vtr::Status kill_all() override {
    log->steps.push_back("stdio");
    if (fail) return vtr::err(std::string("poisoned lock: another task failed inside"));
    return {};
  }
};
struct Pty : vtr::commands::PtySessions {
  Log* log;
  explicit Pty(Log* l) : log(l) {}
  void kill_all() override { log->steps.push_back("pty"); }
};
struct Streams : vtr::commands::EventStreams {
  Log* log;
  explicit Streams(Log* l) : log(l) {}
  void stop_all() override { log->steps.push_back("events"); }
};

// Creates every configured window up front, since the handlers and `visible` look windows up by
// label.
class Handlers : public ::testing::Test {
 protected:
  void SetUp() override {
    auto app = webview::App::create({});
    ASSERT_TRUE(app) << app.error();
    app_.emplace(*app);
    for (const auto& w : window_configs()) ASSERT_TRUE(app_->create_window(w));
  }

  // Hands the app a state whose three registries share the fixture's log. The stdio registry is
  // returned so that a test can make it fail after the app already holds it.
  std::shared_ptr<Stdio> manage_state() {
    auto state = std::make_shared<vtr::commands::AppState>();
    auto stdio = std::make_shared<Stdio>(&log_);
    state->stdio = stdio;
    state->pty = std::make_shared<Pty>(&log_);
    state->hub = std::make_shared<Streams>(&log_);
    app_->manage(state);
    return stdio;
  }

  bool visible(const char* label) { return *app_->window(label)->is_visible(); }

  std::optional<webview::App> app_;
  Parts parts_;
  Log log_;
};

// With no state managed, an exit request must pass through without being held back.
TEST_F(Handlers, ShutdownWithoutStateDoesNothing) {
  webview::RunEvent ev;
  ev.kind = webview::RunEvent::Kind::exit_requested;
  on_run_event(parts_, *app_, ev);
  EXPECT_FALSE(ev.prevented);
  EXPECT_TRUE(log_.steps.empty());
}

TEST_F(Handlers, ExitRequestStopsEverythingInOrder) {
  manage_state();
  webview::RunEvent ev;
  ev.kind = webview::RunEvent::Kind::exit_requested;
  on_run_event(parts_, *app_, ev);
  EXPECT_FALSE(ev.prevented);
  EXPECT_EQ(log_.steps, (std::vector<std::string>{"stdio", "pty", "events"}));
}

// The same failure has two outcomes. On an exit request it stops the sequence after stdio and
// prevents the exit; on the exit itself, which can no longer be held back, pty and events are
// still stopped.
TEST_F(Handlers, StdioFailureCancelsTheExitRequestButNotTheExit) {
  manage_state()->fail = true;
  webview::RunEvent req;
  req.kind = webview::RunEvent::Kind::exit_requested;
  on_run_event(parts_, *app_, req);
  EXPECT_TRUE(req.prevented);
  EXPECT_EQ(log_.steps, (std::vector<std::string>{"stdio"}));

  // Without clearing, the "stdio" step of the request would be counted in the exit's sequence.
  log_.steps.clear();
  webview::RunEvent done;
  done.kind = webview::RunEvent::Kind::exit;
  on_run_event(parts_, *app_, done);
  EXPECT_EQ(log_.steps, (std::vector<std::string>{"stdio", "pty", "events"}));
}

// The log ending at "stdio" shows that the quit gave up there and left pty and events running.
TEST_F(Handlers, TrayQuitIsAbandonedWhenStdioCannotStop) {
  manage_state()->fail = true;
  on_tray_menu(parts_, *app_, "quit");
  EXPECT_EQ(log_.steps, (std::vector<std::string>{"stdio"}));
}

TEST_F(Handlers, OpenedUrlsStartOneCallbackPerQuorlinUrl) {
  manage_state();
  std::mutex mu;
  // Callbacks run on threads of their own and may finish in any order, so order is ignored.
  // Duplicates still count: the URL with code=a is opened twice and must be seen twice.
  std::multiset<std::string> seen;
  parts_.accept_auth_callback = [&](std::string url, webview::App, auto, auto) {
    std::lock_guard lock(mu);
    seen.insert(url);
  };
  webview::RunEvent ev;
  ev.kind = webview::RunEvent::Kind::opened;
  // Three of the five start a callback. The scheme matches in any case and the URL is passed on as
  // written; the https address and the text that is no URL are skipped.
  ev.urls = {"quorlin://auth/callback?code=a", "https://example.test/", "QUORLIN://auth/callback?code=b",
             "not a url", "quorlin://auth/callback?code=a"};
  on_run_event(parts_, *app_, ev);
  // Every callback thread has ended here, so none can still arrive.
  ASSERT_TRUE(vtr::sync::finish_background(20s));
  const std::multiset<std::string> want = {"quorlin://auth/callback?code=a", "QUORLIN://auth/callback?code=b",
                                           "quorlin://auth/callback?code=a"};
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, want);
}

TEST_F(Handlers, CloseRequestsFollowTheWindowRules) {
  std::vector<std::string> marked;
  struct Case {
    const char* label;
    bool prevented;
    bool visible_after;
  };
  // The window is shown first so that finding it hidden afterwards is the handler's doing.
  ASSERT_TRUE(app_->window("setup")->show());
  std::string closing;
  parts_.mark_setup_seen = [&]() -> vtr::Status {
    // Noting the label being closed at the time shows which close triggered the mark, so one from
    // main or coach would be caught.
    marked.push_back(closing);
    return {};
  };
  for (const Case& c : {Case{"main", true, false}, Case{"setup", true, false}, Case{"coach", false, false}}) {
    webview::WindowEvent ev;
    closing = c.label;
    on_window_event(parts_, *app_, *app_->window(c.label), ev);
    EXPECT_EQ(ev.prevented, c.prevented) << c.label;
    EXPECT_EQ(visible(c.label), c.visible_after) << c.label;
  }
  // Closing the setup window is what marks it seen.
  EXPECT_EQ(marked, std::vector<std::string>{"setup"});
}

TEST_F(Handlers, UpdatesWindowClosesUnlessTheControllerKeepsIt) {
  webview::WindowConfig updates;
  updates.label = "updates";
  ASSERT_TRUE(app_->create_window(updates));
  // With no updates_prevent_close set, the close goes ahead.
  webview::WindowEvent free_close;
  on_window_event(parts_, *app_, *app_->window("updates"), free_close);
  EXPECT_FALSE(free_close.prevented);

  parts_.updates_prevent_close = [](const webview::App&) { return std::optional<bool>(true); };
  webview::WindowEvent kept;
  on_window_event(parts_, *app_, *app_->window("updates"), kept);
  EXPECT_TRUE(kept.prevented);
}

TEST_F(Handlers, TrayIconAndEntriesBringMainBack) {
  using E = webview::TrayIconEvent;
  struct Case {
    E::Kind kind;
    E::Button button;
    E::State state;
    bool raises;
  };
  // Only the release of a left click raises the window. A full click sends down and then up, so it
  // raises once; a double click or the pointer entering does nothing.
  for (const Case& c : {Case{E::Kind::click, E::Button::left, E::State::up, true},
                        Case{E::Kind::click, E::Button::left, E::State::down, false},
                        Case{E::Kind::click, E::Button::right, E::State::up, false},
                        Case{E::Kind::double_click, E::Button::left, E::State::up, false},
                        Case{E::Kind::enter, E::Button::left, E::State::up, false}}) {
    auto main = *app_->window("main");
    // The window is both hidden and minimized, so raising it has to undo both.
    ASSERT_TRUE(main.hide());
    ASSERT_TRUE(main.minimize());
    on_tray_icon(*app_, E{c.kind, c.button, c.state});
    EXPECT_EQ(*main.is_visible(), c.raises);
    EXPECT_EQ(*main.is_minimized(), !c.raises);
  }
  auto main = *app_->window("main");
  ASSERT_TRUE(main.hide());
  on_tray_menu(parts_, *app_, "new_venture");
  EXPECT_TRUE(*main.is_visible());
  EXPECT_TRUE(*main.is_focused());
}

TEST(Menu, UpdatesItemGoesAfterTheFirstEntryOfTheFirstSubmenu) {
  auto menu = with_updates_item(webview::default_menu("Quorlin"));
  const auto& first = menu.items.at(0);
  // Item 1 is read next, so the first submenu must hold at least two entries.
  ASSERT_GE(first.items.size(), 2u);
  EXPECT_EQ(first.items[1].id, "app-updates");
  EXPECT_EQ(first.items[1].text, "Check for updates\u2026");
  EXPECT_EQ(first.items[1].accelerator, "CmdOrCtrl+U");

  webview::Menu empty;
  EXPECT_TRUE(with_updates_item(empty).items.empty());
  // The first item here is a plain entry with no submenu to insert into, so the menu comes back as
  // it was.
  webview::Menu flat{{webview::MenuItem::item("x", "X")}};
  auto unchanged = with_updates_item(flat);
  ASSERT_EQ(unchanged.items.size(), 1u);
  EXPECT_EQ(unchanged.find("app-updates"), nullptr);
}

TEST(Folders, CreatedOwnerOnlyAndAFileInTheWayIsAnError) {
  char tmpl[] = "/tmp/shell-folders-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  fs::path dir = tmpl;
  // With the mask cleared, the mode found below comes from the function itself. Under a mask of
  // 077, folders asked for with 0777 would end up as 0700 too and hide a mistake.
  mode_t old = ::umask(0);
  auto made = vtr::files::create_private_dirs(dir / "a" / "b");
  ::umask(old);
  ASSERT_TRUE(made) << made.error();
  // The intermediate folder must be as private as the last one.
  for (const fs::path& p : {dir / "a", dir / "a" / "b"}) {
    struct stat st{};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
  }
  // Folders that already exist count as success.
  EXPECT_TRUE(vtr::files::create_private_dirs(dir / "a" / "b"));
  std::ofstream(dir / "file") << "x";
  EXPECT_FALSE(vtr::files::create_private_dirs(dir / "file" / "data"));
  fs::remove_all(dir);
}

}  // namespace
