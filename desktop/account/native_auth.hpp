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
  // Written only by the bridge push.
  const std::optional<std::string>& bridge_token() const { return bridge_token_; }
  void set_bridge_token(std::optional<std::string> token) { bridge_token_ = std::move(token); }
  bool bridge_connected() const { return status_.bridge_connected; }
  void set_bridge_connected(bool connected) { status_.bridge_connected = connected; }
  void set_persisted(bool persisted) { status_.persisted = persisted; }

 private:
  std::string gateway_;
  auth::Status status_;  // never holds a login_url
  auth::Record record_;
  std::optional<std::string> bridge_token_;
  std::unique_ptr<keychain::Vault> vault_;
  std::shared_ptr<Http> http_;
  std::shared_ptr<StoreActivity> store_activity_;
  std::uint64_t verified_at_ = 0;
  bool loaded_ = false;
  const time::Clock* clock_;
};

using SharedAuth = BasicSharedAuth<NativeAuth>;
using AuthAccess = BasicAuthAccess<NativeAuth>;

}  // namespace vtr::account
