/*
 * Keeps event-stream connections to the gateway open and relays their records to the "main" page
 * as frames. Hub::subscribe checks the request, registers a stop flag and starts a thread, where
 * Stream::run repeats attempt, which takes an identity and calls connect, which hands incoming
 * bytes to deliver. Each attempt returns a Next value that tells the loop to end, wait or
 * reconnect. The hub and its threads share the map of stop flags: unsubscribe and stop_all only
 * set a flag, and the thread removes its own entry when its loop returns.
 */
#include "desktop/account/events.hpp"

#include <cstdlib>
#include <thread>

#include "common/http/http.hpp"
#include "common/sync/thread.hpp"
#include "common/url/url.hpp"
#include "desktop/account/http.hpp"
#include "desktop/account/relay.hpp"
#include "desktop/version/version.hpp"

namespace vtr::events {
namespace {

using account::AuthAccess;
using account::RequestIdentity;
using account::SharedAuth;
using OJson = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// In milliseconds. Doubling gives waits of 500, 1000, 2000, 4000, 8000 and then 15000, where the
// cap cuts off 16000.
constexpr std::int64_t kFirstBackoff = 500;
constexpr std::int64_t kMaxBackoff = 15000;
constexpr std::uint64_t kExpiryMargin = 30;
// With the default lock_retry of 50 ms, current() waits about one second in all before it reports
// busy.
constexpr int kLockTries = 20;

bool is_hex(std::string_view s) {
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

bool hyphenated_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i : {8u, 13u, 18u, 23u})
    if (s[i] != '-') return false;
  return is_hex(s.substr(0, 8)) && is_hex(s.substr(9, 4)) && is_hex(s.substr(14, 4)) && is_hex(s.substr(19, 4)) &&
         is_hex(s.substr(24));
}

// Four spellings are told apart by length: 32 bare digits, 36 with hyphens, 38 in braces and 45
// with "urn:uuid:". The text itself is the key in the hub's map, so two spellings of one UUID
// count as two streams.
bool uuid_text(std::string_view s) {
  if (s.size() == 32) return is_hex(s);
  if (s.size() == 38) return s.front() == '{' && s.back() == '}' && hyphenated_uuid(s.substr(1, 36));
  if (s.size() == 45) return s.substr(0, 9) == "urn:uuid:" && hyphenated_uuid(s.substr(9));
  return hyphenated_uuid(s);
}

// Each frame carries the same six keys whatever its kind, and id tells the page which stream it
// belongs to. The result of the send is dropped, so a failed delivery does not end the stream.
void emit(const webview::App& app, const std::string& id, const char* kind, const std::string& event,
          const std::string& data, const std::string& last_event_id, std::uint16_t status) {
  OJson frame = OJson::object();
  frame["id"] = id;
  frame["kind"] = kind;
  frame["event"] = event;
  frame["data"] = data;
  frame["last_event_id"] = last_event_id;
  frame["status"] = status;
  (void)app.emit_to("main", kFrameEvent, frame);
}

// A content type that announces an event stream, parameters allowed.
bool event_stream_type(const std::optional<std::string>& type) {
  if (!type || type->empty()) return false;
  for (unsigned char c : *type)
    if (!(c == '\t' || (c >= 0x20 && c < 0x7F))) return false;
  // A prefix match, so "text/event-stream; charset=utf-8" passes. It is case-sensitive.
  return type->rfind("text/event-stream", 0) == 0;
}

// What one connection attempt ended with.
enum class Next { end, backoff_double, backoff_same, reconnect };

// Holds what must survive a reconnect: the last event id, the current back-off and the identity
// first accepted. auth_ is a reference, so the caller has to keep it alive until run returns.
class Stream {
 public:
  Stream(const webview::App& app, const SharedAuth& auth, std::shared_ptr<std::atomic<bool>> stop, std::string id,
         std::string path, std::string last_event_id, Timing timing)
      : app_(app),
        auth_(auth),
        stop_(std::move(stop)),
        id_(std::move(id)),
        path_(std::move(path)),
        last_(std::move(last_event_id)),
        timing_(timing) {}

  void run() {
    if (stopped()) return;
    for (;;) {
      if (stopped()) return;
      Next next = attempt();
      switch (next) {
        case Next::end: return;
        case Next::backoff_double:
          // Waits first and doubles afterwards, so the first failure costs 500 ms and the second
          // 1000.
          if (!back_off(backoff_)) return;
          backoff_ = std::min(backoff_ * 2, kMaxBackoff);
          break;
        case Next::backoff_same:
          if (!back_off(backoff_)) return;
          break;
        // Reached after a stream had opened, so the pause is a fixed five ticks and the back-off
        // starts over instead of carrying on from earlier failures.
        case Next::reconnect:
          if (stopped()) return;
          error(0);
          if (!sleep_ticks(5)) return;
          backoff_ = kFirstBackoff;
          break;
      }
    }
  }

 private:
  bool stopped() const { return stop_->load(); }
  void error(std::uint16_t status) { emit(app_, id_, "error", "", "", last_, status); }

  // False when the stop flag ended the wait.
  bool sleep_ticks(std::int64_t ticks) {
    // The wait is cut into ticks so that a stop request is noticed within about one tick, even
    // during a 15-second back-off.
    for (std::int64_t i = 0; i < ticks; ++i) {
      if (stopped()) return false;
      std::this_thread::sleep_for(timing_.tick);
    }
    return !stopped();
  }
  // Turns milliseconds into ticks of nominally 100 ms: 500 becomes 5 and 15000 becomes 150. A
  // shorter tick therefore shrinks the whole wait in proportion.
  bool back_off(std::int64_t ms) { return sleep_ticks(std::max<std::int64_t>(1, ms / 100)); }

  Next attempt() {
    auto access = auth_.try_lock();
    if (!access) {
      error(503);
      return auth_.activity()->unavailable ? Next::end : Next::backoff_double;
    }
    auto identity = (*access)->request_identity();
    // The lock is given up before connecting because a stream can stay open for a long time, and
    // current() needs to take the same lock for each check.
    access->release();
    if (!identity) {
      std::uint16_t s = identity.error().status;
      error(s);
      return s == 401 || s == 503 ? Next::end : Next::backoff_double;
    }
    // A later attempt must find the same subject and device as the one before; a different account
    // ends the stream without an error frame. The access token is not compared, so a renewed one
    // is accepted.
    if (identity_ && (identity->subject != identity_->subject || identity->device_id != identity_->device_id))
      return Next::end;
    identity_ = *identity;
    if (stopped()) return Next::end;
    return connect(*identity);
  }

  Next connect(const RequestIdentity& identity) {
    http::Request req;
    req.method = "GET";
    req.url = identity.gateway + path_;
    req.user_agent = version::user_agent();
    req.proxy = http::Proxy::none;
    // With redirects off, the bearer token is not carried on to another address. A 3xx status then
    // counts as a failure in on_head and is retried.
    req.redirects = http::Redirects::none();
    req.connect_timeout = std::chrono::seconds(10);
    req.idle_timeout = std::chrono::seconds(60);
    // The identity encoding asks for an uncompressed body, since the parser is fed the bytes as
    // they arrive.
    req.headers = {{"Authorization", "Bearer " + identity.access_token},
                   {"Accept", "text/event-stream"},
                   {"Accept-Encoding", "identity"}};
    if (!last_.empty()) req.headers.emplace_back("Last-Event-ID", last_);

    // The callbacks record their verdict here before returning false to stop the transfer. It is
    // read before anything else after send, because a transfer stopped on purpose must not be
    // taken for a dropped connection.
    std::optional<Next> decided;
    bool opened = false;
    Parser parser;
    req.on_head = [&](const http::Response& head) {
      auto s = static_cast<std::uint16_t>(head.status);
      if (s < 200 || s > 299) {
        if (s == 401) disable_if_current(identity);
        error(s);
        // These statuses end the stream, since the same request would be refused again. Others,
        // such as 429 or 500, are retried with a growing wait.
        decided = (s == 400 || s == 401 || s == 403 || s == 404 || s == 422) ? Next::end : Next::backoff_double;
        return false;
      }
      if (!event_stream_type(head.header("content-type"))) {
        error(502);
        decided = Next::backoff_double;
        return false;
      }
      if (stopped()) {
        decided = Next::end;
        return false;
      }
      // The account may have changed while the request was under way, so it is checked again
      // before the page is told the stream is open.
      switch (events::current(auth_, identity, timing_)) {
        case Check::busy:
          error(503);
          // The wait is not doubled here because the obstacle is the local lock, not the gateway.
          decided = Next::backoff_same;
          return false;
        case Check::stop:
          decided = Next::end;
          return false;
        case Check::current: break;
      }
      emit(app_, id_, "open", "", "", last_, s);
      opened = true;
      return true;
    };
    req.on_chunk = [&](std::string_view chunk) {
      // Splitting bounds how much is handled under one account check: a chunk of 20000 bytes goes
      // through as 8192, 8192 and 3616.
      for (std::size_t at = 0; at < chunk.size(); at += kReadSlice) {
        if (auto n = deliver(parser, identity, chunk.substr(at, kReadSlice))) {
          decided = *n;
          return false;
        }
      }
      return true;
    };

    auto sent = http::Client().send(req);
    if (decided) return *decided;
    if (opened) return Next::reconnect;  // the body ended or a read failed
    (void)sent;
    error(0);
    return Next::backoff_double;
  }

  // One read's bytes: checks, parsing, delivery. Nothing while the stream reads on.
  std::optional<Next> deliver(Parser& parser, const RequestIdentity& identity, std::string_view bytes) {
    if (stopped()) return Next::end;
    switch (events::current(auth_, identity, timing_)) {
      // The bytes in hand are dropped, but last_ has not moved past them, so the next request asks
      // to resume after the last record handled.
      case Check::busy: return Next::reconnect;
      case Check::stop: return Next::end;
      case Check::current: break;
    }
    // Leaves shortly before the token expires so that attempt() can obtain a fresh identity. With
    // expires_at at 1000, this triggers from 970 on.
    if (account::auth::now() + kExpiryMargin >= identity.expires_at) return Next::reconnect;
    auto records = parser.feed(bytes);
    if (!records) {
      error(502);
      return Next::end;
    }
    for (auto& r : *records) {
      if (stopped()) return Next::end;
      // Repeated for each record, since one slice can hold many and the account may change between
      // two deliveries.
      switch (events::current(auth_, identity, timing_)) {
        case Check::busy: return Next::reconnect;
        case Check::stop: return Next::end;
        case Check::current: break;
      }
      // Set before the emit so that the frame carries its own record's id. A record without data
      // still moves the resume point, and an empty id clears it, which leaves out the
      // Last-Event-ID header next time.
      if (r.id) last_ = *r.id;
      if (!r.data.empty()) emit(app_, id_, "message", r.event, r.data, last_, 200);
    }
    if (stopped()) return Next::end;
    return std::nullopt;
  }

  // Runs on a 401. The token is compared as well as the identity because the session may have been
  // renewed since the request was sent, and a refusal of the old token must not disable the new
  // one. If the lock is taken, the session is left as it is.
  void disable_if_current(const RequestIdentity& identity) {
    auto access = auth_.try_lock();
    if (!access) return;
    const auto& session = (*access)->record().session;
    if ((*access)->matches_identity(identity) && session && session->access_token == identity.access_token)
      (void)(*access)->disable("reauth_required", "device_revoked_or_expired");
    access->release();
  }

  webview::App app_;
  const SharedAuth& auth_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::string id_;
  std::string path_;
  std::string last_;
  Timing timing_;
  std::int64_t backoff_ = kFirstBackoff;
  std::optional<RequestIdentity> identity_;
};

}  // namespace

// A mismatch is final and gives stop at once, whereas a held lock is retried up to kLockTries
// times. The lock is released before returning, so the answer describes that moment only and
// callers ask again before each delivery.
Check current(const SharedAuth& auth, const RequestIdentity& identity, const Timing& timing) {
  for (int i = 0; i < kLockTries; ++i) {
    if (auto access = auth.try_lock()) {
      bool matches = (*access)->matches_identity(identity);
      access->release();
      return matches ? Check::current : Check::stop;
    }
    if (auth.activity()->unavailable) return Check::stop;
    std::this_thread::sleep_for(timing.lock_retry);
  }
  // A long keyring write or a lock freed just now is no reason to end a healthy stream.
  return auth.activity()->unavailable ? Check::stop : Check::busy;
}

bool venture(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  for (unsigned char c : text)
    if (!std::isalnum(c) && c != '_' && c != '-') return false;
  return true;
}

bool valid_subscription(std::string_view id, std::string_view path, const std::optional<std::string>& last_event_id) {
  if (!uuid_text(id)) return false;
  // A path that does not begin with "/" could still resolve to the placeholder origin
  // (":443/events") and would then be sent to a wrong address for ever.
  if (path.empty() || path.front() != '/') return false;
  static const auto base = url::parse(account::kPlaceholderOrigin);
  // The placeholder origin only makes the path parseable. The real address is built in connect
  // from the identity's gateway and this same path.
  auto u = url::parse(std::string(account::kPlaceholderOrigin) + std::string(path));
  if (!u) return false;
  // Tested on the raw path because URL parsing resolves dot segments and the parsed path would no
  // longer show them.
  if (account::has_dot_segment(path)) return false;
  if (u->origin() != base->origin() || !u->username.empty() || !u->password.empty()) return false;
  if (u->fragment) return false;
  if (path.find('%') != std::string_view::npos || path.find('\\') != std::string_view::npos) return false;
  // Two shapes are accepted: "/events" with a query that the filter reduces to exactly one pair
  // holding a venture, or "/api/ventures/{venture}/activity/stream" with no query at all.
  if (u->pathname() == "/events") {
    auto pairs = account::stream_query_filter(u->query.value_or(""));
    if (pairs.size() != 1 || !venture(pairs[0].second) || path.size() > kMaxEventsPath) return false;
  } else {
    const auto& seg = u->path;
    if (seg.size() != 5 || seg[0] != "api" || seg[1] != "ventures" || !venture(seg[2]) || seg[3] != "activity" ||
        seg[4] != "stream" || u->query)
      return false;
  }
  // The value is sent as a request header, so only printable ASCII is allowed, which rules out
  // line breaks. An empty value passes and means no resume point.
  if (last_event_id) {
    if (last_event_id->size() > 200) return false;
    for (unsigned char c : *last_event_id)
      if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

void run(const webview::App& app, const SharedAuth& auth, const std::shared_ptr<std::atomic<bool>>& stop,
         const std::string& id, const std::string& path, std::string last_event_id, const Timing& timing) {
  Stream(app, auth, stop, id, path, std::move(last_event_id), timing).run();
}

vtr::Status Hub::subscribe(const webview::App& app, std::shared_ptr<SharedAuth> auth, const std::string& id,
                           const std::string& path, const std::optional<std::string>& last_event_id) {
  if (!valid_subscription(id, path, last_event_id)) return vtr::err(kInvalidStreamRequest);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  {
    // The limit test and the insertion happen under one lock, so two calls cannot both take the
    // last slot. The block ends before the thread starts because remove and the thread's own
    // clean-up take this lock too.
    auto map = streams_->lock_checked();
    if (!map) return vtr::err(kStreamUnavailable);
    if ((*map)->size() >= kMaxStreams || (*map)->contains(id)) return vtr::err(kStreamLimitReached);
    (**map)[id] = stop;
  }
  auto streams = streams_;
  Timing timing = timing_;
  // The thread captures shared pointers and copies, not the hub itself, so the map, the session
  // and the flag stay alive until it finishes.
  auto started = sync::try_spawn_thread("event-stream", [app, auth, stop, id, path, last_event_id, streams, timing] {
    run(app, *auth, stop, id, path, last_event_id.value_or(""), timing);
    // The entry goes first, so that a page that subscribes again on "closed" is admitted.
    if (auto map = streams->lock_checked()) (*map)->erase(id);
    emit(app, id, "closed", "", "", "", 0);
  });
  if (!started) {
    // No thread exists to erase the entry, so without this it would go on using up one of the four
    // slots.
    remove(id);
    return vtr::err(kStreamUnavailable);
  }
  started->detach();
  return {};
}

void Hub::remove(const std::string& id) {
  if (auto map = streams_->lock_checked()) (*map)->erase(id);
}

// Only raises the flag; erasing here would free the slot while the thread is still running. An
// unknown id is ignored.
void Hub::unsubscribe(const std::string& id) {
  auto map = streams_->lock_checked();
  if (!map) return;
  auto it = (*map)->find(id);
  if (it != (*map)->end()) *it->second = true;
}

// Returns without waiting for the threads. Each stream ends at its next look at the flag, which
// for one blocked in a read comes when bytes arrive or the read ends.
void Hub::stop_all() {
  auto map = streams_->lock_checked();
  if (!map) return;
  for (auto& [id, stop] : **map) *stop = true;
}

Timing timing_from_env() {
  Timing t;
#ifdef VELTRANE_TEST_HOOKS
  if (const char* v = std::getenv("VELTRANE_TEST_STREAM_TICK_MS"); v && *v) {
    // Text that is not a number gives 0 and, like a negative value, leaves the default tick in
    // place.
    long ms = std::strtol(v, nullptr, 10);
    if (ms > 0) t.tick = std::chrono::milliseconds(ms);
  }
#endif
  return t;
}

}  // namespace vtr::events
