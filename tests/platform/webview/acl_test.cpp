/*
 * Checks which page may call which command. The tests go from the parts to the whole: address
 * patterns are parsed and matched, the program's own pages are told from other addresses, and an
 * access list built from permissions and capabilities combines both with window labels. The Acl
 * fixture builds one list for the tests that query it, while the build tests make small faulty
 * ones. Most tests are tables of inputs and expected answers, so a new rule is usually one more
 * row.
 */
#include "platform/webview/acl.hpp"

#include <gtest/gtest.h>

namespace {

using webview::AccessList;
using webview::UrlPattern;

TEST(UrlPattern, MatchesPerComponent) {
  struct Case {
    const char* pattern;
    const char* url;
    bool match;
  };
  const Case cases[] = {
      {"http://127.0.0.1:*", "http://127.0.0.1:3100/", true},
      {"http://127.0.0.1:*", "http://127.0.0.1:3100", true},
      {"http://127.0.0.1:*", "http://127.0.0.1/", true},  // the default port is a port too
      {"http://127.0.0.1:*", "http://127.0.0.1:3100/app", false},  // a bare pattern means "/" only
      {"http://127.0.0.1:*/*", "http://127.0.0.1:3100/app/x?q=1#f", true},
      {"http://127.0.0.1:*", "https://127.0.0.1:3100/", false},
      {"http://127.0.0.1:*", "http://127.0.0.2:3100/", false},
      {"http://127.0.0.1:*", "http://127.0.0.1.evil.test:3100/", false},
      {"http://localhost:*/*", "http://LOCALHOST:8080/x", true},  // hosts compare after parsing
      {"https://console.example", "https://console.example/", true},
      {"https://console.example", "https://console.example:443/", true},
      {"https://console.example", "https://console.example:8443/", false},
      {"https://console.example/*", "https://console.example/ventures/1", true},
      {"https://console.example/*", "https://console.example.evil/ventures/1", false},
      {"https://*.example.com/*", "https://a.b.example.com/x", true},
      {"https://*.example.com/*", "https://example.com/x", false},
      {"http://127.0.0.1:3100/*", "http://127.0.0.1:3100/x", true},
      {"http://127.0.0.1:3100/*", "http://127.0.0.1:3101/x", false},
      {"http://127.0.0.1:*/*", "http://user:pw@127.0.0.1:3100/x", false},
      {"http://127.0.0.1:*/*", "not a url", false},
      {"http://[::1]:*/*", "http://[::1]:5000/x", true},
  };
  for (const auto& c : cases) {
    auto p = UrlPattern::parse(c.pattern);
    // Must be fatal, since the next line dereferences the pattern. The message names the row that
    // failed.
    ASSERT_TRUE(p) << c.pattern << ": " << p.error();
    EXPECT_EQ(p->matches(std::string_view(c.url)), c.match) << c.pattern << " vs " << c.url;
  }
}

// In order: no scheme, no host, a port that is no number, a port above 65535, a user name, a
// query, and an IPv6 bracket left open.
TEST(UrlPattern, RefusesMalformedPatterns) {
  for (const char* bad : {"127.0.0.1:*", "http://", "http://host:port/", "http://host:70000/", "http://u@host/",
                          "http://host/?q=1", "http://[::1/"}) {
    EXPECT_FALSE(UrlPattern::parse(bad)) << bad;
  }
}

TEST(OwnPage, BothFormsOfTheOwnOriginAndNothingElse) {
  struct Case {
    const char* url;
    bool own;
  };
  for (const auto& c : {Case{"veltrane://localhost/index.html", true}, Case{"http://veltrane.localhost/update.html", true},
                        Case{"VELTRANE://localhost/x", true}, Case{"veltrane://localhost:1/x", false},
                        Case{"veltrane://evil/x", false}, Case{"https://veltrane.localhost/x", false},
                        Case{"http://veltrane.localhost:8080/x", false}, Case{"http://u@veltrane.localhost/x", false},
                        Case{"http://localhost/x", false}, Case{"about:blank", false}}) {
    EXPECT_EQ(webview::is_own_page(std::string_view(c.url)), c.own) << c.url;
  }
}

class Acl : public ::testing::Test {
 protected:
  // The first argument maps permission names to commands. A capability then lists its name, its
  // windows, whether own pages count, the outside addresses and the permissions granted. A fatal
  // failure here makes gtest skip the test body, so no test queries a list that was not built.
  void SetUp() override {
    auto acl = AccessList::build(
        {{"allow-app", {"notify", "check"}}, {"allow-update", {"check"}}},
        {{"app", {"main", "setup"}, true, {"http://127.0.0.1:*", "http://127.0.0.1:*/*"}, {"allow-app", "event:default"}},
         {"updates", {"updates"}, true, {}, {"allow-update", "event:allow-listen", "window:allow-close"}},
         {"remote-only", {"viewer"}, false, {"https://console.example/*"}, {"allow-update"}}});
    ASSERT_TRUE(acl) << acl.error();
    acl_ = std::move(*acl);
  }
  AccessList acl_;
};

TEST_F(Acl, GrantsByCommandWindowAndContext) {
  struct Case {
    const char* command;
    const char* window;
    const char* url;
    bool allowed;
  };
  const char* own = "veltrane://localhost/index.html";
  const Case cases[] = {
      {"notify", "main", own, true},
      {"notify", "setup", "http://127.0.0.1:3100/x", true},
      {"notify", "main", "https://elsewhere.example/", false},
      {"notify", "updates", own, false},
      {"check", "updates", own, true},
      {"check", "updates", "http://127.0.0.1:3100/", false},  // own pages only
      {"event.listen", "updates", own, true},
      {"event.emit", "updates", own, false},
      {"event.emit", "main", own, true},
      {"window.close", "updates", own, true},
      {"window.close", "main", own, false},
      {"check", "viewer", "https://console.example/a", true},
      {"check", "viewer", own, false},  // its grant has no own-pages context
      {"notify", "Main", own, false},   // labels are exact
      {"unknown", "main", own, false},
      {"notify", "main", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(acl_.allows(c.command, c.window, c.url), c.allowed) << c.command << " " << c.window << " " << c.url;
  // A list that was never built grants nothing, even to an own page.
  EXPECT_FALSE(AccessList().allows("notify", "main", own));
}

TEST_F(Acl, ResolvesFrameworkSetsIntoCommands) {
  auto cmds = acl_.commands();
  for (const char* c : {"check", "notify", "event.listen", "event.unlisten", "event.emit", "event.emit_to", "window.close"})
    EXPECT_NE(std::find(cmds.begin(), cmds.end(), c), cmds.end()) << c;
  // The count shows that names are merged: check is in two permissions and event.listen is granted
  // twice, yet each appears once. It also fails if a framework set brings in a further command.
  EXPECT_EQ(cmds.size(), 7u);
}

// Mistakes are reported when the list is built, not at the first call: a permission nobody
// defined, a pattern without a scheme, and a permission that takes the name of a framework set.
TEST(AclBuild, ReportsConfigurationMistakes) {
  auto unknown = AccessList::build({}, {{"c", {"main"}, true, {}, {"allow-nothing"}}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "capability `c` names unknown permission `allow-nothing`");
  auto bad = AccessList::build({}, {{"c", {"main"}, false, {"localhost:*"}, {}}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("invalid address pattern \"localhost:*\""), std::string::npos);
  EXPECT_FALSE(AccessList::build({{"event:default", {}}}, {}));
}

TEST(AclTexts, Rejections) {
  EXPECT_EQ(webview::acl_rejection("device_work_order_action"), "Command device_work_order_action not allowed by ACL");
  EXPECT_EQ(webview::not_found_rejection("x"), "Command x not found");
}

}  // namespace
