#pragma once
// The console's own secret, kept in the user's keyring for the console page. Nothing of it is
// cached or logged; rejections are the keyring layer's texts.
#include <optional>
#include <string>

#include "common/result/result.hpp"

namespace vtr::account {

inline constexpr const char* kPassphraseService = "com.veltrane.app";
inline constexpr const char* kPassphraseAccount = "console_passphrase";

// Nothing when no passphrase is stored.
vtr::Result<std::optional<std::string>, std::string> load_passphrase();
// Creates the item or replaces its secret.
vtr::Status store_passphrase(const std::string& passphrase);
// Deleting a missing item succeeds.
vtr::Status clear_passphrase();

}  // namespace vtr::account
