#pragma once
// The account's credential item: one per gateway origin, in the user's keyring.
#include <memory>
#include <string>
#include <string_view>

#include "platform/keychain/vault.hpp"

namespace vtr::account {

inline constexpr const char* kKeychainService = "com.quorlin.desktop.device-auth.v1";

// "gateway-device-" and the unpadded base64url SHA-256 of the origin's exact bytes.
std::string keychain_account(std::string_view gateway_origin);

// The store of one generic-password item: the user's keyring, or in test builds a folder when
// VELTRANE_TEST_VAULT_DIR names one.
std::unique_ptr<keychain::Vault> keychain_entry(const std::string& service, const std::string& account,
                                                const std::string& label);

// The production vault. Data that is not valid UTF-8 reads as a failure.
class OsVault : public keychain::Vault {
 public:
  explicit OsVault(std::string gateway_origin);

  bool is_persistent() const override { return true; }
  vtr::Result<std::optional<std::string>, keychain::VaultError> load() override;
  vtr::Result<void, keychain::VaultError> save(const std::string& data) override;
  vtr::Result<void, keychain::VaultError> clear() override;

 private:
  std::unique_ptr<keychain::Vault> entry() const;
  std::string gateway_;
};

}  // namespace vtr::account
