// The venture actions of the real desktop against a fake local core service on its fixed port.
#include <gtest/gtest.h>

#include <mutex>

#include "tests/drivers/desktop_launcher.hpp"
#include "tests/fakes/http/fake_server.hpp"

namespace {

using vtr::test::DesktopLauncher;
using webview::driver::Json;
using vtr::fakes::FakeHttpServer;
using vtr::fakes::RecordedRequest;
using namespace std::chrono_literals;

// SetUp checks that the fake really got this port before the desktop starts.
constexpr std::uint16_t kCorePort = 3300;

// Answers each venture address from a table; everything else 404.
class FakeCore {
 public:
  FakeCore() : server_(options()) {
    // The lookup uses the path as recorded, still percent-encoded, so replies must be registered
    // under the encoded form. The lock keeps a lookup from overlapping a change made by on().
    server_.otherwise([this](const RecordedRequest& r) {
      std::lock_guard lock(mu_);
      auto it = replies_.find(r.path);
      return it != replies_.end() ? it->second : vtr::fakes::text_reply(404, "no such venture");
    });
  }
  void on(const std::string& path, vtr::fakes::Reply reply) {
    std::lock_guard lock(mu_);
    // A second reply for the same path replaces the first.
    replies_[path] = std::move(reply);
  }
  FakeHttpServer& server() { return server_; }

 private:
  static vtr::fakes::ServerOptions options() {
    vtr::fakes::ServerOptions o;
    o.port = kCorePort;
    return o;
  }
  FakeHttpServer server_;
  std::mutex mu_;
  std::map<std::string, vtr::fakes::Reply> replies_;
};

class Ventures : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here returns before launch() and gtest then skips the test body, so the
    // desktop is never started against whatever else holds the port.
    ASSERT_EQ(core_.server().port(), kCorePort) << "127.0.0.1:3300 is taken";
    desk_.launch();
  }

  // An empty id clears the active venture. The ASSERT leaves only this helper, so the calling test
  // carries on after a failure.
  void set_venture(const std::string& id) {
    auto a = desk_.invoke("main", "set_active_venture", {{"ventureId", id}});
    ASSERT_TRUE(a.resolved) << a.error;
    EXPECT_TRUE(a.value.is_null());
  }

  // The one request the core saw since the last call.
  std::optional<RecordedRequest> take_request() {
    auto got = core_.server().requests();
    core_.server().clear_requests();
    // Zero requests fail as well as two or more. Since tests call set_venture first, this also
    // shows that choosing a venture sends nothing to the core.
    if (got.size() != 1) {
      ADD_FAILURE() << got.size() << " requests";
      return std::nullopt;
    }
    return got[0];
  }

  // Declared before desk_, so it is destroyed after it and the core outlives the desktop.
  FakeCore core_;
  DesktopLauncher desk_{{.prefix = "vtr-desktop-e2e"}};
};

TEST_F(Ventures, PauseAndResumeOneVentureAddressEach) {
  struct Case {
    std::string id;
    std::string path;  // as sent, without "/pause"
    int status;
    std::string error;  // empty: answers the id
  };
  // Each id must stay a single path segment. A raw ".." could be folded away, turning
  // /ventures/../pause into /pause. A percent sign is itself escaped, so "v%2F?#" becomes
  // v%252F%3F%23 and isn't mistaken for an encoded slash.
  const Case cases[] = {
      {"ven/1 x", "/ventures/ven%2F1%20x", 204, ""},
      {"..", "/ventures/%2E%2E", 204, ""},
      {".", "/ventures/%2E", 200, ""},
      {"v%2F?#", "/ventures/v%252F%3F%23", 201, ""},
      {"busy", "/ventures/busy", 409, "pause failed: 409 Conflict"},
      {"gone", "/ventures/gone", 404, "pause failed: 404 Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    core_.on(c.path + "/pause", vtr::fakes::text_reply(c.status, ""));
    set_venture(c.id);
    auto a = desk_.invoke("main", "pause_active_venture");
    if (c.error.empty()) {
      EXPECT_TRUE(a.resolved) << a.error;
      // Success answers the raw id, not its encoded form, even though the reply body is empty.
      EXPECT_EQ(a.value, c.id);
    } else {
      EXPECT_EQ(a.error, c.error);
    }
    // Runs for refused pauses too, so a retry after the 409 would fail here. It also empties the
    // log for the next case.
    auto r = take_request();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->method, "POST");
    EXPECT_EQ(r->path, c.path + "/pause");
    EXPECT_EQ(r->body, R"({"reason":"desktop-tray"})");
    EXPECT_EQ(r->header("Content-Type"), "application/json");
    EXPECT_EQ(r->header("User-Agent"), "QuorlinDesktop/0.1.47");
  }

  core_.on("/ventures/ven%2F1%20x/resume", vtr::fakes::text_reply(200, "ignored body"));
  set_venture("ven/1 x");
  auto resumed = desk_.invoke("main", "resume_active_venture");
  EXPECT_EQ(resumed.value, "ven/1 x") << resumed.error;
  auto r = take_request();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, "/ventures/ven%2F1%20x/resume");
  EXPECT_EQ(r->body, "{}");
  EXPECT_EQ(r->header("Content-Type"), "application/json");

  // The tray sends the same requests and shows nothing.
  core_.on("/ventures/ven%2F1%20x/pause", vtr::fakes::text_reply(204, ""));
  // Both clicks act on "ven/1 x", still active from above, and resume reuses the reply registered
  // for the command.
  for (const char* action : {"pause", "resume"}) {
    ASSERT_TRUE(desk_.client().request({{"op", "tray_click"}, {"item", action}}));
    auto t = take_request();
    ASSERT_TRUE(t) << action;
    EXPECT_EQ(t->path, std::string("/ventures/ven%2F1%20x/") + action);
    EXPECT_EQ(t->body, std::string(action) == "pause" ? R"({"reason":"desktop-tray"})" : "{}");
  }
}

TEST_F(Ventures, WithoutAnActiveVentureNothingIsSent) {
  // Setting a real id first makes the next call clear something, rather than repeat the starting
  // state.
  set_venture("v1");
  set_venture("");
  for (const char* command : {"pause_active_venture", "resume_active_venture"})
    EXPECT_EQ(desk_.invoke("main", command).error, "no active venture") << command;
  ASSERT_TRUE(desk_.client().request({{"op", "tray_click"}, {"item", "pause"}}));
  // Nothing has emptied the log, so this covers both commands as well as the tray click.
  EXPECT_TRUE(core_.server().requests().empty());
}

TEST_F(Ventures, AStalledCoreTimesOutAfterEightSeconds) {
  auto stalled = vtr::fakes::text_reply(204, "");
  stalled.delay = 30s;
  core_.on("/ventures/slow/pause", stalled);
  set_venture("slow");
  const auto t0 = std::chrono::steady_clock::now();
  // The driver's own 60 s limit outlasts the 30 s stall, so the desktop's timeout is what ends the
  // call.
  auto a = desk_.client().invoke("main", "pause_active_venture", Json::object(), std::nullopt, 60s);
  const auto took = std::chrono::steady_clock::now() - t0;
  // The outer result tells whether the driver got an answer; a->resolved tells whether the command
  // succeeded.
  ASSERT_TRUE(a) << a.error();
  EXPECT_FALSE(a->resolved);
  EXPECT_NE(a->error.find("Timeout was reached"), std::string::npos) << a->error;
  EXPECT_GE(took, 7500ms);
  EXPECT_LT(took, 20s) << "it waited for the stalled core";  // the core stalls for 30 s
  core_.server().stop();
}

}  // namespace
