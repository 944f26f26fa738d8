// The DevTools client against a scripted browser end on real pipes: what a page can make the
// browser send (floods of events, endless frames) must not hold up a wait or the bridge's memory.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "common/process/process.hpp"
#include "runtime/work_orders/cdp.hpp"
#include "tests/support/support.hpp"

namespace {

using vtr::work_orders::cdp::CdpError;
using vtr::work_orders::cdp::Connection;
using namespace std::chrono_literals;

// The browser's side of the debugging pipe.
class FakeBrowser {
 public:
  FakeBrowser() {
    ::signal(SIGPIPE, SIG_IGN);
    commands_ = std::move(*vtr::process::make_pipe());
    replies_ = std::move(*vtr::process::make_pipe());
    client_ = std::make_unique<Connection>(std::move(commands_.write), std::move(replies_.read));
  }
  ~FakeBrowser() {
    stop_ = true;
    client_.reset();  // closes the pipe, so a writer blocked on it returns
    if (writer_.joinable()) writer_.join();
  }

  Connection& client() { return *client_; }
  // The id of the next command the client sent.
  int next_command_id() {
    for (;;) {
      if (auto end = read_.find('\0'); end != std::string::npos) {
        auto command = nlohmann::json::parse(read_.substr(0, end));
        read_.erase(0, end + 1);
        return command.at("id").get<int>();
      }
      char buf[4096];
      ssize_t n = ::read(commands_.read.get(), buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("the client closed its end");
      read_.append(buf, static_cast<std::size_t>(n));
    }
  }
  bool write(std::string_view bytes) { return static_cast<bool>(vtr::process::write_all(replies_.write.get(), bytes)); }
  // Writes `bytes` again and again on a thread of its own until the client is gone.
  void keep_writing(std::string bytes) {
    writer_ = std::thread([this, bytes = std::move(bytes)] {
      while (!stop_ && write(bytes)) {
      }
    });
  }

 private:
  vtr::process::Pipe commands_, replies_;
  std::unique_ptr<Connection> client_;
  std::string read_;
  std::atomic<bool> stop_{false};
  std::thread writer_;
};

std::string event_frames(int n) {
  std::string one = R"({"method":"Page.lifecycleEvent","params":{"name":"load"}})";
  one.push_back('\0');
  std::string all;
  for (int i = 0; i < n; ++i) all += one;
  return all;
}

std::string answer_frame(int id, const nlohmann::json& result) {
  std::string frame = nlohmann::json{{"id", id}, {"result", result}}.dump();
  frame.push_back('\0');
  return frame;
}

// Runs the call on a thread of its own, so that a call that never ends fails the case instead
// of hanging it: the text it threw, or "answered".
std::string outcome_of(std::function<void()> call) {
  auto done = std::async(std::launch::async, [call = std::move(call)]() -> std::string {
    try {
      call();
      return "answered";
    } catch (const CdpError& e) {
      return e.what();
    }
  });
  if (done.wait_for(120s) != std::future_status::ready) {
    ADD_FAILURE() << "the call never ended";
    std::abort();  // the thread still holds the connection
  }
  return done.get();
}

struct FloodCase {
  const char* name;
  std::chrono::milliseconds handler_time;  // what each event's handler takes
};

class Floods : public ::testing::TestWithParam<FloodCase> {};

TEST_P(Floods, EndAWaitAtItsLimitWithTheHandlersAllowance) {
  FakeBrowser browser;
  auto handler_time = GetParam().handler_time;
  browser.client().on_event([&](const nlohmann::json&) { std::this_thread::sleep_for(handler_time); });
  browser.client().set_handler_allowance(300ms);
  browser.keep_writing(event_frames(200));
  EXPECT_EQ(outcome_of([&] { browser.client().call("Page.enable", {}, {}, 200ms); }), "Page.enable: timed out");
  // The same holds for a wait on events alone.
  auto pumped =
      std::async(std::launch::async, [&] { return browser.client().pump_until([] { return false; }, 200ms); });
  ASSERT_EQ(pumped.wait_for(120s), std::future_status::ready);
  EXPECT_FALSE(pumped.get());
}

INSTANTIATE_TEST_SUITE_P(Cdp, Floods,
                         ::testing::Values(FloodCase{"events handled at once", 0ms},
                                           FloodCase{"events whose handlers take time", 2ms}),
                         [](const auto& info) { return vtr::test::case_name({info.param.name}); });

TEST(Cdp, AnAnswerBehindABurstOfEventsOrHandlersThatTakeTimeIsStillTaken) {
  FakeBrowser browser;
  int events = 0;
  browser.client().on_event([&](const nlohmann::json&) {
    // 4 s in all: past the call's own limit, within the allowance.
    if (++events % 1000 == 0) std::this_thread::sleep_for(400ms);
  });
  std::thread answerer([&] {
    int id = browser.next_command_id();
    browser.write(event_frames(10000) + answer_frame(id, {{"ok", true}}));
  });
  nlohmann::json result;
  EXPECT_EQ(outcome_of([&] { result = browser.client().call("Page.enable", {}, {}, 2s); }), "answered");
  answerer.join();
  EXPECT_EQ(result, (nlohmann::json{{"ok", true}}));
  EXPECT_EQ(events, 10000);
}

TEST(Cdp, AMessageWithinTheBoundArrivesWholeAndAFrameBeyondItClosesTheConnection) {
  FakeBrowser browser;
  std::string big(4u << 20, 'b');  // past the largest body piece a run reads
  std::thread answerer([&] {
    int id = browser.next_command_id();
    browser.write(answer_frame(id, {{"data", big}}));
    browser.next_command_id();
    // A frame that never ends; the client reads all of it before it gives up.
    browser.write(std::string(vtr::work_orders::cdp::kMaxMessageBytes + 1, 'x'));
  });
  nlohmann::json piece;
  EXPECT_EQ(outcome_of([&] { piece = browser.client().call("IO.read", {}, {}, 60s); }), "answered");
  EXPECT_EQ(piece.value("data", std::string()).size(), big.size());
  EXPECT_EQ(outcome_of([&] { browser.client().call("IO.read", {}, {}, 60s); }), "browser pipe closed");
  EXPECT_TRUE(browser.client().closed());
  answerer.join();
}

}  // namespace
