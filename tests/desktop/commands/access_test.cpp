/*
 * Checks the access list that build_access_list makes from a pair of console origins. Table rows
 * of command, window label and page URL go through allows(), and the verdict is compared with the
 * row's flag. Two more tests hold the list against the command table and against an empty second
 * origin. A new list is built for each check, so no test depends on another having run.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "desktop/commands/access.hpp"
#include "desktop/commands/table.hpp"
#include "tests/support/support.hpp"

namespace {

using namespace vtr::commands;

const ConsoleOrigins kOrigins{"https://console.example.test", "https://staging.console.example.test"};

// A failed build is recorded as a test failure and an empty-constructed list is returned, so the
// error result is never dereferenced and the caller's comparison still runs.
webview::AccessList acl() {
  auto built = build_access_list(kOrigins);
  EXPECT_TRUE(built) << built.error();
  return built ? *built : webview::AccessList();
}

struct Case {
  const char* command;
  const char* window;
  const char* url;
  bool allowed;
};

class Access : public ::testing::TestWithParam<Case> {};

TEST_P(Access, GrantsByWindowAndContext) {
  const Case& c = GetParam();
  EXPECT_EQ(acl().allows(c.command, c.window, c.url), c.allowed) << c.command << " " << c.window << " " << c.url;
}

// The application's own pages appear in two spellings, the custom scheme and an http host; rows
// below expect grants for both.
constexpr const char* kOwn = "veltrane://localhost/index.html";
constexpr const char* kOwnHttp = "http://veltrane.localhost/setup.html";
constexpr const char* kUpdatePage = "veltrane://localhost/update.html";

// The refused look-alike host begins with the full text of the console origin, so a plain prefix
// comparison would let it through. The row with `user:pw@` uses a port that is granted without it,
// which shows that credentials in the URL alone cause the refusal.
INSTANTIATE_TEST_SUITE_P(
    Cases, Access,
    ::testing::Values(
        Case{"is_desktop", "main", kOwn, true}, Case{"is_desktop", "setup", kOwnHttp, true},
        Case{"is_desktop", "coach", kOwn, true}, Case{"is_desktop", "main", "http://127.0.0.1:5173", true},
        Case{"is_desktop", "main", "http://127.0.0.1:5173/console/x?y=1", true},
        Case{"is_desktop", "main", "http://localhost:3100/", true},
        Case{"is_desktop", "main", "https://console.example.test", true},
        Case{"is_desktop", "main", "https://console.example.test/ventures/1", true},
        Case{"is_desktop", "setup", "https://staging.console.example.test/a", true},
        // Outside the nine contexts, or in a window no grant names.
        Case{"is_desktop", "main", "https://elsewhere.example/", false},
        Case{"is_desktop", "main", "https://console.example.test.evil.example/", false},
        Case{"is_desktop", "main", "http://user:pw@127.0.0.1:5173/", false},
        Case{"is_desktop", "other", kOwn, false}, Case{"is_desktop", "updates", kUpdatePage, false},
        Case{"device_work_order_action", "main", kOwn, false},
        Case{"device_work_order_action", "updates", kUpdatePage, false},
        Case{"device_work_order_action", "main", "https://console.example.test/", false},
        Case{"check_for_update", "updates", kUpdatePage, true}, Case{"install_update", "updates", kUpdatePage, true},
        Case{"defer_update", "updates", kUpdatePage, true}, Case{"app_version", "updates", kUpdatePage, true},
        Case{"request_update_check", "updates", kUpdatePage, false}, Case{"notify", "updates", kUpdatePage, false},
        Case{"check_for_update", "updates", "https://console.example.test/", false},
        Case{"check_for_update", "main", kOwn, true},
        // Window close only for `updates`; no page moves another window.
        Case{"window.close", "updates", kUpdatePage, true}, Case{"window.close", "main", kOwn, false},
        Case{"window.hide", "main", kOwn, false}, Case{"window.show", "setup", kOwn, false},
        Case{"window.url", "main", kOwn, true}, Case{"event.listen", "updates", kUpdatePage, true},
        Case{"event.emit", "updates", kUpdatePage, false}, Case{"event.emit", "main", kOwn, true},
        Case{"no_such_command", "main", kOwn, false}),
    [](const auto& info) { return vtr::test::case_name({info.param.command, info.param.window, info.param.url}); });

// The loop walks the live table, so a command added there without a grant for `main` on the own
// page fails here by name.
TEST(AccessList, EveryCommandButTheWorkOrderActionIsGrantedToTheApplicationWindows) {
  auto list = acl();
  for (const auto& c : command_table())
    EXPECT_EQ(list.allows(c.name, "main", kOwn), c.name != "device_work_order_action") << c.name;
}

// An empty staging origin must neither fail the build nor disturb the grant for the console
// origin. The ASSERT comes first because `built` holds no list after an error.
TEST(AccessList, MissingStagingOriginAddsNoPattern) {
  auto built = build_access_list({"https://console.example.test", ""});
  ASSERT_TRUE(built) << built.error();
  EXPECT_TRUE(built->allows("is_desktop", "main", "https://console.example.test/"));
}

}  // namespace
