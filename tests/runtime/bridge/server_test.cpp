// The HTTP server in-process, on a small connection cap: which connection makes room, and the
// parts of HTTP/1.1 that clients lean on (HEAD, 100-continue).
#include <gtest/gtest.h>

#include <thread>

#include "runtime/bridge/server.hpp"
#include "tests/runtime/bridge/raw_client.hpp"

namespace {

using namespace vtr::bridge;
using bridge_test::outcome;
using bridge_test::Raw;

// Each test gets its own server on its own thread. SetUp binds before that thread starts, so port_
// holds the real port before a test connects.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.routes().add("POST", "/echo", [](Request& r) { return Reply::text(200, r.body); });
    app_.routes().add("GET", "/page", [](Request&) { return Reply::text(200, "hello"); });
    ServerOptions options;
    // Three connections fill the server, so the fourth one in the eviction test has to push one
    // out.
    options.max_connections = 3;
    server_ = std::make_unique<Server>(app_, options);
    // Port 0 lets the system pick a free port; the bound one comes back from bind.
    auto port = server_->bind("127.0.0.1", 0);
    ASSERT_TRUE(port) << port.error();
    port_ = *port;
    thread_ = std::thread([this] { server_->run(); });
  }
  void TearDown() override {
    // stop() has to come first: the thread ends only when run() returns, and join() waits for
    // that.
    server_->stop();
    thread_.join();
  }

  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n"; }

  HttpApp app_{"test", "0"};
  std::unique_ptr<Server> server_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(ServerTest, TheOldestWaitingConnectionMakesRoomForANewClient) {
  Raw oldest(port_);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // so that it is the oldest by the clock
  Raw second(port_), third(port_);
  ASSERT_TRUE(third.send("GET /page HTTP/1.1\r\n" + host() + "\r\n"));
  EXPECT_EQ(outcome(third.read_answers()), "200");

  Raw fresh(port_);
  ASSERT_TRUE(fresh.send("GET /page HTTP/1.1\r\n" + host() + "\r\n"));
  EXPECT_EQ(outcome(fresh.read_answers()), "200");
  EXPECT_TRUE(oldest.closed_within(std::chrono::seconds(1)));
  // The second connection has sent nothing either, so age alone decides which of the two goes.
  EXPECT_FALSE(second.closed_within(std::chrono::milliseconds(200)));
}

TEST_F(ServerTest, HeadAndExpectContinue) {
  Raw head(port_);
  ASSERT_TRUE(head.send("HEAD /page HTTP/1.1\r\n" + host() + "\r\n"));
  // The HEAD answer announces 5 bytes that never come, so the client never counts it as whole and
  // reads until the 500 ms are up.
  std::string answer = head.read_answers(1, std::chrono::milliseconds(500));
  EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(bridge_test::header_of(answer, "content-length"), "5");
  EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "");

  // The client waits for the go-ahead before it sends the body.
  Raw upload(port_);
  ASSERT_TRUE(upload.send("POST /echo HTTP/1.1\r\n" + host() + "Expect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  std::string interim = upload.read_answers(1, std::chrono::seconds(2));
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(upload.send("ping"));
  // The client keeps what it has read, so the interim answer still counts as the first of the two.
  std::string full = upload.read_answers(2);
  EXPECT_EQ(full.substr(full.size() - 4), "ping");
}

}  // namespace
