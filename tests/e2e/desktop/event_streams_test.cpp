// Event streams through the built desktop against a fake gateway that answers in chunks.
#include <algorithm>
#include <memory>
#include <mutex>

#include "tests/e2e/desktop/account_desktop.hpp"

namespace {

using namespace vtr::test;
using vtr::fakes::json_reply;
using vtr::fakes::RecordedRequest;
using vtr::fakes::Reply;

constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kPath = "/events?venture_id=v1";

// Chunks go out 50 ms apart. With stall the connection then stays open, so the desktop keeps one
// live stream; without it the body ends and the desktop reconnects.
Reply stream(std::vector<std::string> chunks, bool stall = true) {
  Reply r;
  r.headers = {{"Content-Type", "text/event-stream; charset=utf-8"}};
  r.chunks = std::move(chunks);
  r.chunk_delay = 50ms;
  r.stall_after_chunks = stall;
  return r;
}

// Pads n with zeros to twelve digits: uuid(3) ends in 000000000003. The 36 characters and the
// terminator fit in buf.
std::string uuid(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}

class EventStreams : public AccountDesktop {
 protected:
  // Set before launch_connected() starts the program, which gets its environment then. With 10 ms
  // ticks the first back-off, five ticks, lasts about 50 ms instead of 500.
  void SetUp() override {
    AccountDesktop::SetUp();
    extra_env_ = {{"VELTRANE_TEST_STREAM_TICK_MS", "10"}};
  }

  webview::driver::Answer subscribe(const std::string& id, const std::string& path, Json last = nullptr) {
    Json args = {{"id", id}, {"path", path}};
    if (!last.is_null()) args["lastEventId"] = last;
    return invoke("desktop_events_subscribe", args);
  }

  // Frames of stream `id` so far, each with the window that got it.
  std::vector<Json> frames(const std::string& id, bool any_window = false) {
    std::vector<Json> out;
    // Reads the event log from its start on each call, so an index means the same frame in a later
    // call. A failed read gives an empty list, which the polling callers take as nothing yet.
    auto ev = client_->events(0);
    if (!ev) return out;
    for (const auto& e : *ev)
      if (e["event"] == "quorlin-native-sse" && e["payload"]["id"] == id && (any_window || e["window"] == "main"))
        out.push_back(e["payload"]);
    return out;
  }
  // frames() covers the whole run, so a closed frame left by an earlier stream with the same id
  // satisfies this at once. It can tell only the first closing of an id.
  bool wait_closed(const std::string& id, std::chrono::milliseconds limit = 30s) {
    return wait_until(
        [&] {
          for (const auto& f : frames(id))
            if (f["kind"] == "closed") return true;
          return false;
        },
        limit, 5ms);
  }
  std::vector<std::string> kinds(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& f : frames(id)) out.push_back(f["kind"].get<std::string>() + ":" + std::to_string(f["status"].get<int>()));
    return out;
  }
};

TEST_F(EventStreams, RecordsReachMainOnlyAndTheLastIdCarriesOver) {
  int connections = 0;
  std::mutex mu;
  gw_.server().on("GET", "/events", [&](const RecordedRequest&) {
    std::lock_guard l(mu);
    // The CRLF after "data: a" is split between two chunks and must still count as one line end.
    // The record "id: 2" has no data, so it yields no message but moves the last id on, and the
    // two data lines that follow join into one message under id 2. This body ends to force a
    // reconnect; the second one stalls, so no third connection follows.
    if (connections++ == 0)
      return stream({"id: 1\r\ndata: a\r", "\n\r\n: comment\r\nid: 2\n\n", "data: b\ndata: c\n\n"}, false);
    return stream({"event: tick\ndata: d\n\n"});
  });
  launch_connected();
  // A second window has to exist, or the later check that frames reach main alone would have
  // nothing to catch.
  auto setup = invoke("open_setup_window", Json::object(), std::nullopt);
  ASSERT_TRUE(setup.resolved) << setup.error;
  ASSERT_TRUE(subscribe(kId, kPath).resolved);
  ASSERT_TRUE(wait_until([&] { return frames(kId).size() >= 6; }, 30s)) << frames(kId).size();
  auto f = frames(kId);
  auto frame = [](const char* kind, const char* event, const char* data, const char* last, int status) {
    return Json{{"id", kId}, {"kind", kind}, {"event", event}, {"data", data}, {"last_event_id", last}, {"status", status}};
  };
  EXPECT_EQ(f[0], frame("open", "", "", "", 200));
  EXPECT_EQ(f[1], frame("message", "message", "a", "1", 200));
  EXPECT_EQ(f[2], frame("message", "message", "b\nc", "2", 200));
  EXPECT_EQ(f[3], frame("error", "", "", "2", 0));  // the body ended: reconnect
  EXPECT_EQ(f[4], frame("open", "", "", "2", 200));
  EXPECT_EQ(f[5], frame("message", "tick", "d", "2", 200));
  auto reqs = gw_.requests();
  std::vector<RecordedRequest> opened;
  for (auto& r : reqs)
    if (r.path == "/events") opened.push_back(r);
  ASSERT_EQ(opened.size(), 2u);
  // The first request had no id to resume from. The second resumes from 2, the id of the record
  // that had no data.
  EXPECT_FALSE(opened[0].header("last-event-id"));
  EXPECT_EQ(opened[1].header("last-event-id").value_or(""), "2");
  EXPECT_EQ(opened[0].header("authorization").value_or(""), "Bearer at_1");
  EXPECT_EQ(opened[0].header("accept").value_or(""), "text/event-stream");
  EXPECT_EQ(opened[0].query, "venture_id=v1");
  EXPECT_EQ(frames(kId, true).size(), frames(kId).size()) << "a frame went to another window";

  // A read under way is not cut short: the stream ends once the gateway lets it go.
  ASSERT_TRUE(invoke("desktop_events_unsubscribe", {{"id", kId}}).resolved);
  gw_.server().stop();
  ASSERT_TRUE(wait_closed(kId));
  EXPECT_EQ(frames(kId).back(), frame("closed", "", "", "", 0));
}

TEST_F(EventStreams, RefusalsThatEndTheStream) {
  gw_.server().on("GET", "/api/ventures/v404/activity/stream", json_reply(404, Json::object()));
  // The second chunk holds a complete record "x" and then an event name with a space. The expected
  // frames have one message, "ok", so "x" is not delivered when the bad name arrives in the same
  // chunk.
  gw_.server().on("GET", "/api/ventures/bad/activity/stream", stream({"data: ok\n\n", "data: x\n\nevent: bad name\n\n"}));
  gw_.server().on("GET", "/api/ventures/v401/activity/stream", json_reply(401, Json::object()));
  launch_connected();
  ASSERT_TRUE(subscribe(uuid(1), "/api/ventures/v404/activity/stream").resolved);
  ASSERT_TRUE(wait_closed(uuid(1)));
  EXPECT_EQ(kinds(uuid(1)), (std::vector<std::string>{"error:404", "closed:0"}));

  ASSERT_TRUE(subscribe(uuid(2), "/api/ventures/bad/activity/stream").resolved);
  ASSERT_TRUE(wait_closed(uuid(2)));
  EXPECT_EQ(kinds(uuid(2)), (std::vector<std::string>{"open:200", "message:200", "error:502", "closed:0"}));
  EXPECT_EQ(frames(uuid(2))[1]["data"], "ok");

  // Taken before the subscribe so that only a state announced afterwards can meet the wait below.
  // This case comes last because the 401 takes the account out of its connected state.
  const auto since = last_seq();
  ASSERT_TRUE(subscribe(uuid(3), "/api/ventures/v401/activity/stream").resolved);
  ASSERT_TRUE(wait_closed(uuid(3)));
  EXPECT_EQ(kinds(uuid(3)), (std::vector<std::string>{"error:401", "closed:0"}));
  EXPECT_TRUE(wait_auth_state("reauth_required", since, 30s));
}

TEST_F(EventStreams, ServerErrorsBackOffDoublingToTheCap) {
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> at;
  gw_.server().on("GET", "/events", [&](const RecordedRequest&) {
    std::lock_guard l(mu);
    at.push_back(std::chrono::steady_clock::now());
    return json_reply(500, Json::object());
  });
  launch_connected();
  ASSERT_TRUE(subscribe(kId, kPath).resolved);
  // Nine arrivals give the eight gaps that are compared with ticks.
  ASSERT_TRUE(wait_until([&] { std::lock_guard l(mu); return at.size() >= 9; }, 30s));
  ASSERT_TRUE(invoke("desktop_events_unsubscribe", {{"id", kId}}).resolved);
  // The handler holds at and mu by reference, so the stream has to be closed before the test body
  // ends and they go away.
  ASSERT_TRUE(wait_closed(kId));
  std::lock_guard l(mu);
  // B / 100 ticks of 10 ms: 500 ms is 5 ticks, the 15 s cap 150.
  const std::vector<int> ticks = {5, 10, 20, 40, 80, 150, 150, 150};
  // A loaded machine stretches every tick alike, so past the cap the bound also follows the
  // pace the doubling back-offs kept: halfway between the cap and its double.
  const double pace = std::chrono::duration<double, std::milli>(at[5] - at[0]).count() / (5 + 10 + 20 + 40 + 80);
  // The first five gaps add up to 155 ticks, which gives the real length of a tick. At 10 ms, 225
  // ticks are 2250 ms and the fixed 2900 ms applies. At 20 ms the bound becomes 4500 ms, between a
  // capped gap of 3000 ms and a doubled one of 6000.
  const double past_cap = std::max(300 * 10 - 100.0, 225 * pace);
  for (std::size_t i = 0; i < ticks.size(); ++i) {
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(at[i + 1] - at[i]).count();
    EXPECT_GE(gap, ticks[i] * 10) << "gap " << i;
    // Gap 5 hardly tells the cap from plain doubling, 150 ticks against 160. Without the cap, gaps
    // 6 and 7 would grow to 320 and 640 ticks and break the bound.
    if (i >= 5) {
      EXPECT_LT(gap, past_cap) << "gap " << i << " went past the cap";
    }
  }
}

TEST_F(EventStreams, FourStreamsAtMostAndAnIdOnceUntilItsClosed) {
  // A pending read is not cut short by an unsubscribe, so the first stream's answers end and
  // it reconnects; the stop flag then ends it between connections.
  constexpr const char* kEnding = "/events?venture_id=ends";
  // A line that starts with a colon is a comment, so these streams open without a message. Only
  // the query "venture_id=ends" gets an answer that does not stall.
  gw_.server().on("GET", "/events", [](const RecordedRequest& r) {
    return stream({": hello\n"}, r.query != "venture_id=ends");
  });
  launch_connected();
  ASSERT_TRUE(subscribe(uuid(1), kEnding).resolved);
  for (int i = 2; i <= 4; ++i) ASSERT_TRUE(subscribe(uuid(i), kPath).resolved) << i;
  auto fifth = subscribe(uuid(5), kPath);
  EXPECT_FALSE(fifth.resolved);
  EXPECT_EQ(fifth.error, "stream_limit_reached");
  ASSERT_TRUE(invoke("desktop_events_unsubscribe", {{"id", uuid(1)}}).resolved);
  ASSERT_TRUE(wait_closed(uuid(1)));
  EXPECT_TRUE(subscribe(uuid(5), kPath).resolved);
  // Streams 2 to 5 are open here, so id 2 is in use and all four places are taken.
  EXPECT_EQ(subscribe(uuid(2), kPath).error, "stream_limit_reached");
  // The four places are still taken, yet the answer names the request: a repeated venture_id is
  // refused ahead of the limit. The setup window's attempt below is likewise refused for its
  // origin first.
  auto refused = subscribe(uuid(6), "/events?venture_id=a&venture_id=b");
  EXPECT_EQ(refused.error, "invalid_stream_request");
  EXPECT_EQ(invoke("desktop_events_subscribe", {{"id", uuid(7)}, {"path", kPath}}, std::nullopt, "setup").error,
            "native_account_origin_denied");
}

class EventStreamsRealTick : public EventStreams {
 protected:
  // Goes past EventStreams::SetUp() to its base, so the tick override is not set and the back-offs
  // keep their full length.
  void SetUp() override {
    AccountDesktop::SetUp();
  }
};

TEST_F(EventStreamsRealTick, UnsubscribingDuringABackOffClosesAtOnce) {
  // Shared with the handler, which the stream subscribed again at the end may still reach.
  struct Attempts {
    std::mutex mu;
    std::vector<std::chrono::steady_clock::time_point> at;
  };
  auto attempts = std::make_shared<Attempts>();
  gw_.server().on("GET", "/events", [attempts](const RecordedRequest&) {
    std::lock_guard l(attempts->mu);
    attempts->at.push_back(std::chrono::steady_clock::now());
    return json_reply(503, Json::object());
  });
  launch_connected();
  ASSERT_TRUE(subscribe(kId, kPath).resolved);
  // The fourth refusal is followed by 4 s of back-off (500 ms doubled three times): long
  // enough that closing at once and waiting it out cannot be mistaken on a slow machine.
  ASSERT_TRUE(wait_until([&] { return frames(kId).size() >= 4; }, 30s));
  std::chrono::steady_clock::time_point retry;
  {
    std::lock_guard l(attempts->mu);
    ASSERT_EQ(attempts->at.size(), 4u);
    // The handler noted at[3] before it answered, so the fifth attempt is due no earlier than
    // this. A close seen before it means the wait was cut short. The lock ends with the block, so
    // it is not held during the calls below.
    retry = attempts->at[3] + 4s;
  }
  ASSERT_TRUE(invoke("desktop_events_unsubscribe", {{"id", kId}}).resolved);
  ASSERT_TRUE(wait_closed(kId));
  EXPECT_LT(std::chrono::steady_clock::now(), retry) << "the stream waited out its back-off";
  EXPECT_TRUE(subscribe(kId, kPath).resolved) << "the id was not free again";
}

}  // namespace
