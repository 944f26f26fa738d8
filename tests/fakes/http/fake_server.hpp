#pragma once
// A scripted HTTP(S) server on 127.0.0.1 and a free port, for tests that need a peer
// outside the system (the gateway, the console). It records every request and answers
// from per-route replies or handlers.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vtr::fakes {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string path;   // raw, as it came on the wire (not decoded)
  std::string query;  // raw text after "?", empty when none
  // Repeated names are kept; the server library hands headers over sorted by name,
  // so the wire order is only visible through RawPeer.
  Headers headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
  // {"method","path","query","headers":[[name,value],...],"body"}; invalid UTF-8 replaced.
  nlohmann::ordered_json to_json() const;
};

struct Reply {
  int status = 200;
  Headers headers;  // a Content-Type or Content-Length given here is sent as is
  std::string body;
  std::chrono::milliseconds delay{0};  // before anything is written
  // When not empty: a chunked body written piece by piece, `chunk_delay` before each piece.
  std::vector<std::string> chunks;
  std::chrono::milliseconds chunk_delay{0};
  // After the chunks, keep the connection open without sending more until the server stops.
  bool stall_after_chunks = false;
  // When set: a chunked body of which only this many bytes are sent before the connection
  // closes, without the closing chunk.
  std::optional<std::size_t> cut_after;
};

// `body` cut off after `sent` bytes.
Reply cut_short_reply(std::string body, std::size_t sent, std::string content_type = "application/octet-stream");

Reply text_reply(int status, std::string body, std::string content_type = "text/plain");
Reply json_reply(int status, const nlohmann::json& body);
Reply redirect_reply(int status, std::string location);

using Handler = std::function<Reply(const RecordedRequest&)>;

struct ServerOptions {
  std::string record_file;  // also append every request as one JSON line here
  // Serve TLS with these PEM files (see TestCa).
  std::string cert_file;
  std::string key_file;
  // A fixed port (a product's fixed address), waited for up to 10 s when another test holds
  // it; 0: any free port.
  std::uint16_t port = 0;
};

class FakeHttpServer {
 public:
  FakeHttpServer();
  explicit FakeHttpServer(ServerOptions options);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  // Routes match the method and the raw path exactly; a later route for the same pair wins.
  // HEAD requests are answered by the GET route, without the body.
  void on(std::string method, std::string path, Reply reply);
  void on(std::string method, std::string path, Handler handler);
  // For requests without a route; the default answers 404 "not found".
  void otherwise(Handler handler);

  std::uint16_t port() const;
  std::string origin() const;  // "http://127.0.0.1:<port>" or "https://..."
  std::string url(std::string_view path_and_query) const;

  std::vector<RecordedRequest> requests() const;
  std::vector<std::string> json_lines() const;
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  void clear_requests();

  // Ends pending delays and stalls and joins the server; the destructor calls it.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vtr::fakes
