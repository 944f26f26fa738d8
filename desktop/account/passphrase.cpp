/*
 * Reads, replaces and deletes one keyring item through a vault handle built anew for each call, so
 * nothing is held between calls. Vault errors leave here as their description text.
 */
#include "desktop/account/passphrase.hpp"

#include "common/text/text.hpp"
#include "desktop/account/vault.hpp"

namespace vtr::account {
namespace {

std::unique_ptr<keychain::Vault> entry() {
  return keychain_entry(kPassphraseService, kPassphraseAccount, "Quorlin console passphrase");
}

}  // namespace

vtr::Result<std::optional<std::string>, std::string> load_passphrase() {
  auto loaded = entry()->load();
  if (!loaded) return vtr::err(keychain::describe(loaded.error()));
  // An absent item skips this check and comes back as an empty optional; a stored secret that is
  // not valid UTF-8 is refused.
  if (*loaded && !text::is_valid_utf8(**loaded))
    return vtr::err(keychain::describe({"", keychain::VaultErrorKind::not_utf8}));
  return std::move(*loaded);
}

vtr::Status store_passphrase(const std::string& passphrase) {
  if (auto saved = entry()->save(passphrase); !saved) return vtr::err(keychain::describe(saved.error()));
  return {};
}

vtr::Status clear_passphrase() {
  if (auto cleared = entry()->clear(); !cleared) return vtr::err(keychain::describe(cleared.error()));
  return {};
}

}  // namespace vtr::account
