/*
 * Turns a VaultError into the single sentence a user reads: only no_access and failure append the
 * platform's own message, the other two kinds have fixed text.
 */
#include "platform/keychain/vault.hpp"

namespace vtr::keychain {

std::string describe(const VaultError& error) {
  switch (error.kind) {
    case VaultErrorKind::no_access:
      return "Couldn't access platform secure storage: " + error.message;
    case VaultErrorKind::no_entry:
      return "No matching entry found in secure storage";
    case VaultErrorKind::not_utf8:
      return "Data is not UTF-8 encoded";
    case VaultErrorKind::failure:
      break;
  }
  return "Platform secure storage failure: " + error.message;
}

}  // namespace vtr::keychain
