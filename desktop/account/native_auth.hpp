#pragma once
// The account object: the saved credentials for one gateway origin, the account status, and the
// small operations every account operation builds on. Reached only through SharedAuth.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result/result.hpp"
#include "common/time/time.hpp"
#include "desktop/account/http.hpp"
#include "desktop/account/lock.hpp"
#include "desktop/account/records.hpp"
#include "platform/keychain/vault.hpp"

namespace vtr::account {

namespace auth {
// Unix time in whole seconds; 0 before 1970.
std::uint64_t now(const time::Clock& clock = time::real_clock());
}  // namespace auth

inline constexpr const char* kKeychainUnavailableMessage =
    "Secure credential storage is unavailable. Unlock your Keychain and retry.";
inline constexpr std::uint64_t kLoginUrlMaxAgeSeconds = 300;

// A copy of the session taken before a relayed request or a stream attempt, compared again
// afterwards to tell whether the account changed meanwhile.
struct RequestIdentity {
  std::string gateway;
  std::string access_token;
  std::string subject;
  std::string device_id;
  std::uint64_t expires_at = 0;
  friend bool operator==(const RequestIdentity&, const RequestIdentity&) = default;
};

using AuthResult = vtr::Result<void, auth::Reply>;

struct PreparedApi;  // relay.hpp

class NativeAuth {
 public:
  // Touches neither the keyring nor the network.
  explicit NativeAuth(std::string gateway);
  NativeAuth(std::string gateway, std::unique_ptr<keychain::Vault> vault, std::shared_ptr<Http> http,
             const time::Clock* clock = &time::real_clock());
  NativeAuth(NativeAuth&&) noexcept = default;
  NativeAuth& operator=(NativeAuth&&) noexcept = default;

  std::uint64_t now() const { return auth::now(*clock_); }

  // Sets the state and its error, and the subject and device id from the record.
  void state(std::string_view name, std::optional<std::string> error = std::nullopt);
  // The stored status, with the sign-in URL while authorizing.
  auth::Status status() const;
  // The sign-in URL of a pending authorization that is recent and for this gateway.
  std::optional<std::string> login_url() const;
  // Writes the record to the vault, or deletes the item when the record is empty.
  vtr::Result<void, auth::Reply> persist();
  // Ends the session locally; always an error reply (401 with the code, or persist's failure).
  auth::Reply disable(std::string_view state_name, std::string_view code);

  // --- sign-in ---
  // Reads the saved record once per process (again after a failed read or a refused origin).
  AuthResult load();
  // Saves a new pending authorization and gives its sign-in URL.
  vtr::Result<std::string, auth::Reply> start(const std::optional<std::string>& expected_subject);
  // Checks a "quorlin://auth/callback" link, consumes the pending authorization and exchanges
  // the code for a session, which is then verified.
  AuthResult callback(std::string_view url);
  // A session from a device-token reply whose five values are all within bounds.
  std::optional<auth::Session> parse_tokens(const nlohmann::json& data) const;
  // Confirms the held session with the gateway.
  AuthResult verify();

  // --- upkeep and sign-out ---
  // Refreshes a session that expires within 30 s, else verifies one not verified within 59 s.
  AuthResult ensure(const std::optional<std::string>& expected_subject);
  // Finishes a pending revocation, or keeps the session usable; failures show in the status.
  auth::Status reconnect(const std::optional<std::string>& expected_subject);
  // Marks the revocation and saves that before any gateway call; true when saved.
  bool prepare_sign_out();
  auth::Status sign_out();
  // Revokes credentials that are not kept; the outcome is not looked at.
  void revoke_best_effort(const auth::Session& session);
  vtr::Result<RequestIdentity, auth::Reply> request_identity();
  // Still connected with the same gateway, subject and device, and no sign-out begun; the
  // token may have been refreshed meanwhile.
  bool matches_identity(const RequestIdentity& identity) const;
  // --- the JSON relay (relay.cpp) ---
  // The guard, the body's size, and a usable session captured for the send.
  vtr::Result<PreparedApi, auth::Reply> prepare_api(const std::string& method, const std::string& path,
                                                    std::optional<nlohmann::json> body, HeaderMap headers);
  // Judges the send's outcome against the account as it is now.
  auth::Reply complete_api(const PreparedApi& prepared, vtr::Result<auth::Reply, NetworkError> outcome);

  // {"access_token","account_id","device_id","expires_at"} while connected with a session.
  std::optional<nlohmann::ordered_json> bridge_session() const;

  const std::string& gateway() const { return gateway_; }
  auth::Record& record() { return record_; }
  const auth::Record& record() const { return record_; }
  keychain::Vault& vault() { return *vault_; }
  const std::shared_ptr<Http>& http() const { return http_; }
  const std::shared_ptr<StoreActivity>& store_activity() const { return store_activity_; }
  const time::Clock& clock() const { return *clock_; }

  std::uint64_t verified_at() const { return verified_at_; }
  void set_verified_at(std::uint64_t at) { verified_at_ = at; }
  bool loaded() const { return loaded_; }
  void set_loaded(bool loaded) { loaded_ = loaded; }
  // Written only by the bridge push: the access token the bridge last accepted.
  const std::optional<std::string>& last_pushed_token() const { return last_pushed_token_; }
  void set_last_pushed_token(std::optional<std::string> token) { last_pushed_token_ = std::move(token); }
  bool bridge_connected() const { return status_.bridge_connected; }
  void set_bridge_connected(bool connected) { status_.bridge_connected = connected; }
  void set_persisted(bool persisted) { status_.persisted = persisted; }

 private:
  std::string gateway_;
  auth::Status status_;  // never holds a login_url
  auth::Record record_;
  std::optional<std::string> last_pushed_token_;
  std::unique_ptr<keychain::Vault> vault_;
  std::shared_ptr<Http> http_;
  std::shared_ptr<StoreActivity> store_activity_;
  std::uint64_t verified_at_ = 0;
  bool loaded_ = false;
  const time::Clock* clock_;

  vtr::Result<auth::Reply, NetworkError> send(const std::string& method, const std::string& path,
                                              const std::optional<std::string>& bearer,
                                              const std::optional<nlohmann::json>& body);
};

using SharedAuth = BasicSharedAuth<NativeAuth>;
using AuthAccess = BasicAuthAccess<NativeAuth>;

}  // namespace vtr::account
