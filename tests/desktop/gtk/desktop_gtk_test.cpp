// veltrane-desktop on the real web view: which documents get the page object and what a
// frame or a foreign loopback page can reach, seen from inside WebKit.
#include <gtest/gtest.h>

#include "common/process/process.hpp"
#include "tests/drivers/desktop_launcher.hpp"
#include "tests/drivers/driver_client.hpp"
#include "tests/fakes/http/fake_server.hpp"
#include "tests/support/support.hpp"

namespace {

using vtr::fakes::FakeHttpServer;
using webview::driver::Json;
using namespace std::chrono_literals;

class DesktopGtk : public ::testing::Test {
 protected:
  void SetUp() override {
    // A page of another loopback origin: framed by the console, or shown on its own.
    other_.on("GET", "/frame", vtr::fakes::text_reply(200, R"(<!doctype html><script>
      let posted = "posted";
      try {
        webkit.messageHandlers.veltrane.postMessage(JSON.stringify(
            {id: 1, command: "event.emit", args: {event: "frame-spoke", payload: null}}));
      } catch (e) { posted = "threw"; }
      parent.postMessage(JSON.stringify({has: typeof window.__VELTRANE__, posted}), "*");
    </script>)", "text/html"));
    other_.on("GET", "/plain", vtr::fakes::text_reply(200, "<!doctype html><p>plain</p>", "text/html"));
    console_.on("GET", "/", vtr::fakes::text_reply(200, R"(<!doctype html><html><script>
      window.frameReport = null;
      addEventListener("message", e => { window.frameReport = JSON.parse(e.data); });
    </script><iframe src=")" + other_.origin() + R"(/frame"></iframe></html>)", "text/html"));

    auto cmd = desk_.command();
    cmd.new_process_group();
    desk_.launch(std::move(cmd));
    if (!HasFatalFailure()) client_ = &desk_.client();
  }

  void TearDown() override {
    client_ = nullptr;
    desk_.stop();
  }

  Json eval(const std::string& script) {
    auto r = client_->page_eval("main", script, 15s);
    EXPECT_TRUE(r) << script << ": " << (r ? "" : r.error());
    return r ? *r : Json();
  }
  // The value once it reads `want`, asked again while a document is being replaced.
  Json eval_when(const std::string& script, const Json& want) {
    auto r = client_->page_eval_when("main", script, want);
    return r ? *r : Json(r.error());
  }

  void go(const std::string& url) {
    auto r = client_->request({{"op", "navigate"}, {"window", "main"}, {"url", url}}, 30s);
    ASSERT_TRUE(r) << r.error();
  }

  bool event_seen(const std::string& name) {
    auto ev = client_->events();
    if (!ev) return false;
    for (const auto& e : *ev)
      if (e["event"] == name) return true;
    return false;
  }

  FakeHttpServer other_;
  FakeHttpServer console_;
  // The program's own limit for the bridge's health check.
  vtr::test::DesktopLauncher desk_{{.prefix = "desktop-gtk", .bridge = vtr::test::Bridge::runtime,
                                    .health_limit = std::nullopt, .console = console_.origin(),
                                    .gateway = "http://127.0.0.1:9", .file_vault = false, .own_checkout = true}};
  webview::driver::Client* client_ = nullptr;
};

TEST_F(DesktopGtk, OnlyOwnPagesAndTheConsoleSpeakAndFramesNever) {
  // The hand-over shows the console, whose frame reports back.
  ASSERT_TRUE(vtr::test::wait_until(
      [&] {
        auto r = client_->page_eval("main", "return window.frameReport", 3s);
        return r && r->is_object() && (*r)["has"].is_string();
      },
      60s))
      << eval("return [location.href, document.documentElement.outerHTML]");
  Json report = eval("return window.frameReport");
  EXPECT_EQ(report["has"], "undefined");
  EXPECT_EQ(eval("return typeof window.__VELTRANE__"), "object");
  EXPECT_EQ(eval("return await __VELTRANE__.invoke('is_desktop')"), true);
  // The console's own emit is recorded; by then the frame's raw post would have been too.
  eval("await __VELTRANE__.emit('console-spoke', 1); return null");
  EXPECT_TRUE(event_seen("console-spoke"));
  EXPECT_FALSE(event_seen("frame-spoke"));

  struct Case {
    std::string url;
    std::string script;
    Json want;
  };
  const Case cases[] = {
      {"veltrane://localhost/index.html", "return await __VELTRANE__.invoke('is_desktop')", true},
      {"veltrane://localhost/index.html",
       "return await __VELTRANE__.invoke('device_work_order_action', {ventureId: 'v', orderId: 'o', action: 'a'})"
       ".catch(e => e)",
       "Command device_work_order_action not allowed by ACL"},
      {other_.origin() + "/plain", "return typeof window.__VELTRANE__", "undefined"},
      {"http://veltrane.localhost/offline.html", "return location.href", "veltrane://localhost/offline.html"},
  };
  for (const auto& c : cases) {
    go(c.url);
    EXPECT_EQ(eval_when(c.script, c.want), c.want) << c.url;
  }
}

}  // namespace
