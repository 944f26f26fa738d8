/*
 * Answers the session check from a table of bearer tokens that a test can edit between requests.
 * The handler registered in the constructor and the two token methods share that table under one
 * mutex, so a token counts from the moment it is accepted until it is revoked.
 */
#include "tests/fakes/gateway/fake_gateway.hpp"

namespace vtr::fakes {

FakeGateway::FakeGateway() {
  server_.on("GET", "/auth/session", [this](const RecordedRequest& request) {
    std::string authorization = request.header("authorization").value_or("");
    const std::string prefix = "Bearer ";
    std::lock_guard lock(mu_);
    // A match at position 0 is a case-sensitive prefix test. A missing header has become an empty
    // string, fails it and gets the 401.
    if (authorization.rfind(prefix, 0) == 0) {
      auto it = tokens_.find(authorization.substr(prefix.size()));
      if (it != tokens_.end())
        return json_reply(200, {{"authenticated", true},
                                {"subject", it->second.subject},
                                {"device_id", it->second.device_id}});
    }
    return json_reply(401, {{"authenticated", false}});
  });
}

void FakeGateway::accept_token(const std::string& access_token, Identity identity) {
  std::lock_guard lock(mu_);
  tokens_[access_token] = std::move(identity);
}

void FakeGateway::revoke_token(const std::string& access_token) {
  std::lock_guard lock(mu_);
  tokens_.erase(access_token);
}

nlohmann::json FakeGateway::token_reply(const std::string& access_token, const Identity& identity, double expires_in,
                                        const std::string& refresh_token) {
  return {{"access_token", access_token},
          {"refresh_token", refresh_token},
          {"subject", identity.subject},
          {"device_id", identity.device_id},
          {"expires_in", expires_in}};
}

}  // namespace vtr::fakes
