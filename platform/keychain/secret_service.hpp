#pragma once
// Items of the user's default Secret Service collection (the login keyring), keyed by a service
// and an account attribute under a schema of our own.
#include <string>

#include "platform/keychain/vault.hpp"

namespace vtr::keychain {

// Name of the item schema; the attributes are "service" and "account".
inline constexpr const char* kSecretSchemaName = "com.quorlin.desktop.GenericPassword";

class SecretServiceVault : public Vault {
 public:
  SecretServiceVault(std::string service, std::string account, std::string label = {});

  bool is_persistent() const override { return true; }
  vtr::Result<std::optional<std::string>, VaultError> load() override;
  vtr::Result<void, VaultError> save(const std::string& data) override;
  vtr::Result<void, VaultError> clear() override;

 private:
  std::string service_;
  std::string account_;
  std::string label_;
};

}  // namespace vtr::keychain
