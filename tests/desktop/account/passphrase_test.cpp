// The console passphrase in a real Secret Service keyring, and without one.
#include "desktop/account/passphrase.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace vtr::account;

TEST(Keyring, PassphraseRoundTrip) {
  // The round trip is meant for a real keyring, so the test stops if the folder setting is
  // present.
  ASSERT_EQ(std::getenv("VELTRANE_TEST_VAULT_DIR"), nullptr);
  auto none = load_passphrase();
  ASSERT_TRUE(none.ok()) << none.error();
  // Nothing stored is a success without a value, not an error.
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(store_passphrase("first secret").ok());
  // Storing again replaces the first passphrase; the two-byte character shows that text beyond
  // ASCII comes back unchanged.
  ASSERT_TRUE(store_passphrase("second \xc3\xa9 secret").ok());
  auto loaded = load_passphrase();
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(loaded->value_or(""), "second \xc3\xa9 secret");
  EXPECT_TRUE(clear_passphrase().ok());
  // Clearing succeeds even when nothing is left to clear.
  EXPECT_TRUE(clear_passphrase().ok());
  auto cleared = load_passphrase();
  ASSERT_TRUE(cleared.ok());
  EXPECT_FALSE(cleared->has_value());
}

TEST(NoSecretService, EveryCallSaysTheStorageCannotBeReached) {
  const std::string prefix = "Couldn't access platform secure storage: ";
  auto loaded = load_passphrase();
  ASSERT_FALSE(loaded.ok());
  // With start position 0, rfind can match only at the beginning, so this checks the prefix and
  // leaves the system's own wording open.
  EXPECT_EQ(loaded.error().rfind(prefix, 0), 0u) << loaded.error();
  auto stored = store_passphrase("x");
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error().rfind(prefix, 0), 0u) << stored.error();
  auto cleared = clear_passphrase();
  ASSERT_FALSE(cleared.ok());
  EXPECT_EQ(cleared.error().rfind(prefix, 0), 0u) << cleared.error();
}

}  // namespace
