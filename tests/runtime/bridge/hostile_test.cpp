// Hostile local clients against the built veltrane-runtime, over raw sockets on 127.0.0.1: each
// attack gets its sound answer, the process lives on, and its memory stays bounded.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "runtime/store/sqlite.hpp"
#include "tests/fakes/gateway/fake_gateway.hpp"
#include "tests/runtime/bridge/raw_client.hpp"
#include "tests/runtime/routes/bridge_harness.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace bridge_blackbox;
using bridge_test::header_of;
using bridge_test::outcome;
using bridge_test::Raw;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = 1u << 20;
// A fresh client's answer while others hold the server: far below the 5 s and 10 s waits of
// the server's deadlines that a starved client would sit out, with room for a loaded machine.
constexpr auto kPrompt = 1s;

std::size_t proc_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stoul(line.substr(field.size() + 1));
  return 0;
}

double now_s() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

class HostileClients : public ::testing::Test {
 protected:
  void SetUp() override {
    gateway_.accept_token("tok_a", {"usr_a", "dev_1"});
    runtime_.emplace(dir_.path() / "data", gateway_.origin());
    std::string error;
    ASSERT_TRUE(runtime_->start(error)) << error;
    push_session();
  }

  void push_session() {
    nlohmann::json b{{"account_id", "usr_a"}, {"device_id", "dev_1"}, {"access_token", "tok_a"},
                     {"expires_at", now_s() + 600}};
    Answer a = runtime_->native("POST", "/native/session", b.dump());
    ASSERT_EQ(a.status, 200) << a.body;
  }

  int port() const { return runtime_->port(); }
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port()) + "\r\n"; }
  std::string token() const { return std::string("x-bridge-token: ") + kBridgeToken + "\r\n"; }

  // One request on a fresh connection, its answer's outcome.
  std::string ask(const std::string& request) {
    Raw c(port());
    if (!c.send(request)) return "not sent";
    return outcome(c.read_answers());
  }
  std::string post_outbox(const std::string& body, const std::string& key) {
    return ask("POST /outbox HTTP/1.1\r\n" + host() + token() + "Idempotency-Key: " + key +
               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
               body);
  }
  std::string get(const std::string& path) { return ask("GET " + path + " HTTP/1.1\r\n" + host() + token() + "\r\n"); }

  // `n` connections trickle a header or a body byte by byte for `span`; meanwhile fresh clients
  // ask for /health. Answers the slowest of those answers.
  std::chrono::milliseconds trickle(int n, std::chrono::milliseconds span) {
    std::chrono::milliseconds worst{0};
    auto one = [&] {
      auto start = Clock::now();
      std::string answer = ask("GET /health HTTP/1.1\r\n" + host() + "\r\n");  // its outcome
      if (answer != "200") {
        ADD_FAILURE() << "a fresh /health answered " << answer;
        return std::chrono::milliseconds::max();
      }
      return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    };
    // One slow answer on a loaded machine may be the scheduler; starvation shows twice in a row.
    auto probe = [&] {
      auto took = one();
      if (took >= kPrompt) took = std::min(took, one());
      worst = std::max(worst, took);
    };
    std::vector<std::unique_ptr<Raw>> slow;
    for (int i = 0; i < n; ++i) {
      auto c = std::make_unique<Raw>(port());
      if (!c->ok()) break;
      if (i % 2 == 0) {
        c->send("GET /health HTTP/1.1\r\n" + host());
      } else {
        c->send("POST /outbox HTTP/1.1\r\n" + host() + token() + "Content-Length: 100000\r\n\r\n");
      }
      slow.push_back(std::move(c));
      if (i % 50 == 49) probe();
    }
    auto end = Clock::now() + span;
    for (int tick = 0; Clock::now() < end; ++tick) {
      for (std::size_t i = tick % 5; i < slow.size(); i += 5) slow[i]->send(i % 2 == 0 ? "X-Slow: 1\r\n" : " ");
      probe();
      std::this_thread::sleep_for(20ms);
    }
    return worst;
  }

  bridge_blackbox::TempFolder dir_;
  vtr::fakes::FakeGateway gateway_;
  std::optional<Runtime> runtime_;
};

TEST_F(HostileClients, EachAttackGetsItsSoundAnswerAndMemoryStaysBounded) {
  const std::string chunk(64 * 1024, 'x');
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
  const std::string chunked_piece = size_line + chunk + "\r\n";
  auto chunked_flood = [&](bool with_token) {
    Raw c(port());
    c.send("POST /outbox HTTP/1.1\r\n" + host() + (with_token ? token() : "") +
           "Transfer-Encoding: chunked\r\nContent-Type: application/json\r\n\r\n");
    c.flood(chunked_piece, 300 * kMiB);
    return outcome(c.read_answers());
  };

  struct Case {
    const char* attack;
    std::function<std::string()> run;
    std::string answer;
  } cases[] = {
      {"500 connections trickling headers and bodies",
       [&] {
         auto worst = trickle(500, 3s);
         return worst < kPrompt ? "fresh /health in time" : "slow /health: " + std::to_string(worst.count()) + " ms";
       },
       "fresh /health in time"},
      {"100,000 headers of 4 KB",
       [&] {
         Raw c(port());
         c.send("GET /health HTTP/1.1\r\n" + host());
         c.flood("X-Pad: " + std::string(4096, 'a') + "\r\n", 100000u * 4105);
         return outcome(c.read_answers());
       },
       "431"},
      {"101 small headers", [&] {
         std::string many;
         for (int i = 0; i < 101; ++i) many += "X-F" + std::to_string(i) + ": 1\r\n";
         return ask("GET /health HTTP/1.1\r\n" + host() + many + "\r\n");
       }, "431"},
      {"chunked body of 300 MB without a token", [&] { return chunked_flood(false); }, "401 bridge_unauthorized"},
      {"chunked body of 300 MB with the token", [&] { return chunked_flood(true); }, "413"},
      {"Content-Length of 9 MiB with the token",
       [&] {
         return ask("POST /outbox HTTP/1.1\r\n" + host() + token() + "Content-Length: " + std::to_string(9 * kMiB) +
                    "\r\n\r\n");
       },
       "413"},
      {"32 parallel 7 MiB bodies",
       [&] {
         std::vector<std::string> outcomes(32);
         std::vector<std::thread> threads;
         const std::string body(7 * kMiB, 'x');
         for (int i = 0; i < 32; ++i) {
           threads.emplace_back([&, i] {
             Raw c(port());
             c.send("POST /outbox HTTP/1.1\r\n" + host() + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n");
             c.flood(body, body.size());
             outcomes[i] = outcome(c.read_answers());
           });
         }
         for (auto& t : threads) t.join();
         std::set<std::string> distinct(outcomes.begin(), outcomes.end());
         std::string all;
         for (const auto& o : distinct) all += (all.empty() ? "" : ", ") + o;
         return all;
       },
       "401 bridge_unauthorized"},
      {"Range of 1,000 times 0- on GET /outbox",
       [&] {
         std::string ranges = "bytes=0-";
         for (int i = 1; i < 1000; ++i) ranges += ",0-";
         Raw c(port());
         c.send("GET /outbox HTTP/1.1\r\n" + host() + token() + "Range: " + ranges + "\r\n\r\n");
         std::string answer = c.read_answers();
         return outcome(answer) + " " + header_of(answer, "content-type") + " " + std::to_string(answer.size() < 4096);
       },
       "200 application/json 1"},
      {"two requests pipelined in one write",
       [&] {
         Raw c(port());
         c.send("GET /health HTTP/1.1\r\n" + host() + "x-request-id: pipe-0001\r\n\r\nGET /config HTTP/1.1\r\n" + host() +
                "x-request-id: pipe-0002\r\n\r\n");
         std::string both = c.read_answers(2);
         std::size_t split = both.find("HTTP/1.1", 1);
         if (split == std::string::npos) return outcome(both) + " only";
         std::string a = both.substr(0, split), b = both.substr(split);
         return outcome(a) + " " + header_of(a, "x-request-id") + ", " + outcome(b) + " " + header_of(b, "x-request-id");
       },
       "200 pipe-0001, 200 pipe-0002"},
      {"bridge token with - written %2D",
       [&] {
         std::string t = kBridgeToken;
         std::string encoded;
         for (char ch : t) encoded += ch == '-' ? std::string("%2D") : std::string(1, ch);
         return ask("GET /status HTTP/1.1\r\n" + host() + "x-bridge-token: " + encoded + "\r\n\r\n");
       },
       "401 bridge_unauthorized"},
      {"POST without Content-Length",
       [&] {
         auto start = Clock::now();
         std::string o = ask("POST /outbox HTTP/1.1\r\n" + host() + token() + "Idempotency-Key: k-nolen\r\n\r\n");
         // Not after a wait for a body (the server's body deadline is 30 s).
         return o + (Clock::now() - start < 5s ? " at once" : " late");
       },
       "422 missing at once"},
      {"two Origin headers, the allowed one first",
       [&] {
         return ask("GET /health HTTP/1.1\r\n" + host() +
                    "Origin: veltrane://localhost\r\nOrigin: https://elsewhere.example\r\n\r\n");
       },
       "403 bridge_origin_denied"},
      {"a Host of another name",
       [&] { return ask("GET /health HTTP/1.1\r\nHost: rebound.example:" + std::to_string(port()) + "\r\n\r\n"); },
       "403 bridge_host_denied"},
      {"no Host over HTTP/1.0", [&] { return ask("GET /health HTTP/1.0\r\n\r\n"); }, "200"},
      {"no Host over HTTP/1.1", [&] { return ask("GET /health HTTP/1.1\r\n\r\n"); }, "400"},
      {"a body and no Host over HTTP/1.1",
       [&] { return ask("POST /outbox HTTP/1.1\r\n" + token() + "Idempotency-Key: k-nohost\r\nContent-Length: 2\r\n\r\n{}"); },
       "400"},
      {"outbox body nested 1,000,000 deep",
       [&] { return post_outbox(R"({"path":"/api/x","body":)" + nested(1000000) + "}", "k-deep-1"); },
       "422 json_invalid"},
      {"outbox body nested 1,001 deep, then the outbox and status",
       [&] {
         std::string o = post_outbox(R"({"path":"/api/x","body":)" + nested(1001) + "}", "k-deep-2");
         return o + "; " + get("/outbox") + "; " + get("/status");
       },
       "422 json_invalid; 200; 200"},
      {"outbox path with a blank",
       [&] {
         std::string o = post_outbox(R"({"path":"/api/x y","body":{}})", "k-blank");
         auto status = nlohmann::json::parse(runtime_->bridge("GET", "/status").body, nullptr, false);
         return o + (status.value("connected", false) ? "; still connected" : "; disconnected");
       },
       "400 invalid_outbox_operation; still connected"},
  };

  const pid_t pid = runtime_->pid();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attack);
    // Resets the peak so that each attack's own peak is read.
    std::ofstream(fs::path("/proc") / std::to_string(pid) / "clear_refs") << "5";
    std::size_t before = proc_kib(pid, "VmRSS");
    EXPECT_EQ(c.run(), c.answer);
    std::size_t peak = proc_kib(pid, "VmHWM"), after = proc_kib(pid, "VmRSS");
    ASSERT_TRUE(runtime_->running()) << runtime_->log();
    EXPECT_EQ(runtime_->bridge("GET", "/health").status, 200);
    EXPECT_LT(peak, before + 64 * 1024) << "peak KiB";
    EXPECT_LT(after, before + 64 * 1024) << "kept KiB";
  }
  // Nothing refused above reached the gateway.
  for (const auto& r : gateway_.requests()) EXPECT_EQ(r.path.rfind("/api/", 0), std::string::npos) << r.path;
}

TEST_F(HostileClients, AStoredRowThatNoLongerReadsFailsAlone) {
  gateway_.server().otherwise([](const vtr::fakes::RecordedRequest&) { return vtr::fakes::json_reply(200, {{"ok", true}}); });
  // Two rows as an earlier version could have left them: one too deep for the reader.
  runtime_->kill();
  {
    auto db = vtr::store::sql::Connection::open((dir_.path() / "data" / "bridge_outbox.sqlite").string(), 1000);
    for (auto [key, body, at] : {std::tuple{"k-old-deep", nested(1001), "2026-01-01T00:00:00+00:00"},
                                 {"k-old-fine", std::string("{}"), "2026-01-01T00:00:01+00:00"}}) {
      db.prepare(
            "INSERT INTO scoped_outbox (gateway, account_id, idempotency_key, method, path, body, created_at)"
            " VALUES (?1, 'usr_a', ?2, 'POST', '/api/x', ?3, ?4)")
          .bind(1, gateway_.origin())
          .bind(2, key)
          .bind(3, body)
          .bind(4, at)
          .run();
    }
  }
  std::string error;
  ASSERT_TRUE(runtime_->start(error)) << error;
  push_session();

  Answer status = runtime_->bridge("GET", "/status");
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(status.json()["pending"], 2);
  Answer listed = runtime_->bridge("GET", "/outbox");
  ASSERT_EQ(listed.status, 200) << listed.body;
  auto items = listed.json()["items"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["idempotency_key"], "k-old-deep");
  EXPECT_EQ(items[0]["last_error"], "stored_row_unreadable");
  EXPECT_TRUE(items[0]["body"].is_null());
  EXPECT_EQ(runtime_->bridge("POST", "/outbox/replay").body, R"({"replayed":1,"remaining":1})");
  std::set<std::string> sent;
  for (const auto& r : gateway_.requests())
    if (r.path == "/api/x") sent.insert(r.header("idempotency-key").value_or(""));
  EXPECT_EQ(sent, std::set<std::string>{"k-old-fine"});
}

// The outcomes of the answers read on one connection, in order.
std::string outcomes_of(const std::string& answers) {
  std::string out;
  for (std::size_t at = answers.find("HTTP/1."); at != std::string::npos;) {
    std::size_t next = answers.find("HTTP/1.", at + 1);
    out += (out.empty() ? "" : ", ") + outcome(answers.substr(at, next == std::string::npos ? next : next - at));
    at = next;
  }
  return out.empty() ? "no answer" : out;
}

// A body framed by a coding the server does not decode would be read as the next request: such
// a request is refused with its connection, and what follows its header is never answered.
TEST_F(HostileClients, OnlyALoneChunkedCodingFramesABody) {
  const std::string smuggled = "GET /health HTTP/1.1\r\n" + host() + "\r\n";
  const std::string body = R"({"path":"/api/x y","body":{}})";
  char size[16];
  std::snprintf(size, sizeof size, "%zx", body.size());
  const std::string chunked = std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
  struct Case {
    const char* fields;
    std::string payload;
    std::string answers;
  } cases[] = {
      {"Transfer-Encoding: xchunked\r\n", smuggled, "400 closed"},
      {"Transfer-Encoding: gzip\r\n", smuggled, "400 closed"},
      {"Transfer-Encoding: chunked, gzip\r\n", smuggled, "400 closed"},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", smuggled, "400 closed"},
      {"Transfer-Encoding: gzip, chunked\r\n", chunked + smuggled, "400 closed"},
      {"Transfer-Encoding: chunked, chunked\r\n", chunked + smuggled, "400 closed"},
      {"Transfer-Encoding: identity\r\n", smuggled, "400 closed"},
      {"Transfer-Encoding: \r\n", smuggled, "400 closed"},
      // The body is the route's (its refusal names the path), the next request is one.
      {"Transfer-Encoding: chunked\r\n", chunked + smuggled, "400 invalid_outbox_operation, 200, 200"},
      {"Transfer-Encoding:  Chunked \r\n", chunked + smuggled, "400 invalid_outbox_operation, 200, 200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    Raw conn(port());
    ASSERT_TRUE(conn.send("POST /outbox HTTP/1.1\r\n" + host() + token() +
                          "Idempotency-Key: k-coding\r\nContent-Type: application/json\r\n" + c.fields + "\r\n" +
                          c.payload));
    std::string first = outcomes_of(conn.read_answers(2));
    if (first == "400") {
      EXPECT_EQ(first + (conn.closed_within(10s) ? " closed" : " open"), c.answers);
      continue;
    }
    // Still open: a later request on it is answered too.
    conn.send(smuggled);
    EXPECT_EQ(outcomes_of(conn.read_answers(3)), c.answers);
  }
  EXPECT_TRUE(runtime_->running()) << runtime_->log();
  EXPECT_EQ(nlohmann::json::parse(runtime_->bridge("GET", "/status").body, nullptr, false).value("pending", -1), 0);
}

// A chunked body's trailer arrives after the header has let the request in: no trailer field
// stands in for a header field, so the answer is the one the header alone earns.
TEST_F(HostileClients, TrailerFieldsNeverJoinTheHeader) {
  const std::string native = std::string("x-native-token: ") + kNativeToken + "\r\n";
  const std::string bad_path = R"({"path":"/api/x y","body":{}})";
  const std::string queueable = R"({"path":"/api/x","body":{}})";
  nlohmann::json session{{"account_id", "usr_a"}, {"device_id", "dev_1"}, {"access_token", "tok_a"},
                         {"expires_at", now_s() + 600}};
  struct Case {
    const char* trailer;
    std::string target, fields, body, answer;
  } cases[] = {
      // The header's Host is the only one.
      {"Host: evil.example\r\n", "/outbox", token() + "Idempotency-Key: k-trailer\r\n", bad_path,
       "400 invalid_outbox_operation"},
      {"Origin: https://evil.example\r\n", "/outbox", token() + "Idempotency-Key: k-trailer\r\n", bad_path,
       "400 invalid_outbox_operation"},
      // A key only the trailer gives would queue the write.
      {"Idempotency-Key: k-from-trailer\r\n", "/outbox", token(), queueable, "400 idempotency_required"},
      {"x-request-id: from-trailer-0001\r\n", "/outbox", token() + "Idempotency-Key: k-trailer\r\n", bad_path,
       "400 invalid_outbox_operation"},
      // The native routes refuse any Origin, even an allowed one: a trailer one is not read.
      {"Origin: veltrane://localhost\r\n", "/native/session", native, session.dump(), "200"},
      {"Host: evil.example\r\nOrigin: https://evil.example\r\nx-native-token: wrong\r\n", "/native/session", native,
       session.dump(), "200"},
      {native.c_str(), "/native/session", "", session.dump(), "401 native_auth_required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trailer);
    char size[16];
    std::snprintf(size, sizeof size, "%zx", c.body.size());
    Raw conn(port());
    ASSERT_TRUE(conn.send("POST " + c.target + " HTTP/1.1\r\n" + host() + c.fields +
                          "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" + size + "\r\n" +
                          c.body + "\r\n0\r\n" + c.trailer + "\r\n"));
    std::string answer = conn.read_answers();
    EXPECT_EQ(outcome(answer), c.answer);
    EXPECT_NE(header_of(answer, "x-request-id"), "from-trailer-0001");
  }
  EXPECT_EQ(nlohmann::json::parse(runtime_->bridge("GET", "/status").body, nullptr, false).value("pending", -1), 0);
}

TEST_F(HostileClients, SilentAndIdleConnectionsAreClosed) {
  // The server waits 5 s for a first byte and 2 s for the next request; the bounds leave room
  // for a loaded machine, and the silent one's runs on from the idle one's.
  Raw silent(port());
  Raw idle(port());
  ASSERT_TRUE(idle.send("GET /health HTTP/1.1\r\n" + host() + "\r\n"));
  EXPECT_EQ(outcome(idle.read_answers()), "200");
  EXPECT_TRUE(idle.closed_within(10s));
  EXPECT_TRUE(silent.closed_within(10s));
}

}  // namespace
