#pragma once
// The store of one credential item: the account code sees only this interface.
#include <optional>
#include <string>

#include "common/result/result.hpp"

namespace vtr::keychain {

enum class VaultErrorKind {
  failure,      // the platform call failed
  no_access,    // the keyring could not be reached or unlocked
  no_entry,     // no item where one is needed
  not_utf8,     // the stored secret is not UTF-8 text
};

struct VaultError {
  std::string message;  // the platform's own description
  VaultErrorKind kind = VaultErrorKind::failure;
};

// The text shown to a user: "Couldn't access platform secure storage: <description>" and the
// like.
std::string describe(const VaultError& error);

class Vault {
 public:
  virtual ~Vault() = default;
  // Whether the item outlives the process.
  virtual bool is_persistent() const = 0;
  // The item's data; nullopt when there is no item.
  virtual vtr::Result<std::optional<std::string>, VaultError> load() = 0;
  // Creates the item or replaces its data.
  virtual vtr::Result<void, VaultError> save(const std::string& data) = 0;
  // Deletes the item; a missing item is not an error.
  virtual vtr::Result<void, VaultError> clear() = 0;
};

}  // namespace vtr::keychain
