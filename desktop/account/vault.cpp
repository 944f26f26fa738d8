/*
 * Keeps the sign-in record of one gateway origin as a single keyring item. Each load, save or
 * clear builds a new store object through entry(), whose account name is derived from the origin,
 * and passes the call on to it. Only load() adds a check of its own, on the text encoding.
 */
#include "desktop/account/vault.hpp"

#include <cstdlib>

#include "common/codec/codec.hpp"
#include "common/crypto/crypto.hpp"
#include "common/text/text.hpp"
#include "platform/keychain/secret_service.hpp"
#ifdef VELTRANE_TEST_HOOKS
#include "platform/keychain/file_vault.hpp"
#endif

namespace vtr::account {

// The bytes are hashed as given, so the same origin with a trailing "/" names a different item.
// The result has 58 characters for any origin: 15 of prefix and 43 of encoded hash.
std::string keychain_account(std::string_view gateway_origin) {
  return "gateway-device-" + codec::base64url_encode(crypto::sha256(gateway_origin));
}

OsVault::OsVault(std::string gateway_origin) : gateway_(std::move(gateway_origin)) {}

std::unique_ptr<keychain::Vault> keychain_entry(const std::string& service, const std::string& account,
                                                const std::string& label) {
#ifdef VELTRANE_TEST_HOOKS
  // Test builds can keep the item in a folder instead, where tests can also inject faults.
  if (const char* dir = std::getenv("VELTRANE_TEST_VAULT_DIR"); dir != nullptr && *dir != '\0') {
    return std::make_unique<keychain::FileVault>(dir, service, account);
  }
#endif
  return std::make_unique<keychain::SecretServiceVault>(service, account, label);
}

// The item is looked up afresh for every call, named after the origin.
std::unique_ptr<keychain::Vault> OsVault::entry() const {
  return keychain_entry(kKeychainService, keychain_account(gateway_), "Quorlin device sign-in (" + gateway_ + ")");
}

vtr::Result<std::optional<std::string>, keychain::VaultError> OsVault::load() {
  auto loaded = entry()->load();
  // A missing item is a success without a value; it skips this check and is returned as it is, as
  // is a failed load.
  if (loaded.ok() && loaded->has_value() && !text::is_valid_utf8(**loaded)) {
    return vtr::err(keychain::VaultError{"the stored data is not UTF-8 text", keychain::VaultErrorKind::not_utf8});
  }
  return loaded;
}

vtr::Result<void, keychain::VaultError> OsVault::save(const std::string& data) { return entry()->save(data); }

vtr::Result<void, keychain::VaultError> OsVault::clear() { return entry()->clear(); }

}  // namespace vtr::account
