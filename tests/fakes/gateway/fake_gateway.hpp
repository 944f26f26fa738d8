#pragma once
// A fake of the hosted gateway on 127.0.0.1 for the bridge's tests: the session identity
// endpoint answers for the bearer tokens it was given, the device-token endpoints answer what
// the test scripts, and every request is recorded.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fakes/http/fake_server.hpp"

namespace vtr::fakes {

struct Identity {
  std::string subject;
  std::string device_id;
};

class FakeGateway {
 public:
  FakeGateway();

  std::string origin() const { return server_.origin(); }
  FakeHttpServer& server() { return server_; }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }

  // GET /auth/session with "Bearer <token>": 200 {"authenticated": true, "subject", "device_id"};
  // any other bearer: 401 {"authenticated": false}.
  void accept_token(const std::string& access_token, Identity identity);
  void revoke_token(const std::string& access_token);

  // A device token reply {"access_token","refresh_token","subject","device_id","expires_in"}.
  static nlohmann::json token_reply(const std::string& access_token, const Identity& identity,
                                    double expires_in = 3600, const std::string& refresh_token = "rt_1");
  // POST /auth/device/token and /auth/device/refresh answer these (default 404).
  void on_token(Reply reply) { server_.on("POST", "/auth/device/token", std::move(reply)); }
  void on_refresh(Reply reply) { server_.on("POST", "/auth/device/refresh", std::move(reply)); }

  // GET /api/desktop/notices and POST /api/desktop/notices/ack.
  void on_notices(Reply reply) { server_.on("GET", "/api/desktop/notices", std::move(reply)); }
  void on_ack(Reply reply) { server_.on("POST", "/api/desktop/notices/ack", std::move(reply)); }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Identity> tokens_;
  FakeHttpServer server_;
};

}  // namespace vtr::fakes
