/*
 * Checks the vault against a running Secret Service: replacing, deleting, keeping items apart and
 * encryption at rest. The tests share one service name and differ by account, and those that save
 * an item clear it again at the end. The last test expects every call to fail, so it needs a
 * different session bus environment and cannot pass in the same run as the others.
 */
#include "platform/keychain/secret_service.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

using vtr::keychain::SecretServiceVault;

namespace {

const char* kService = "com.example.vtr-test.v1";

// Joins the bytes of the files directly inside the keyring folder, without descending into
// subfolders. With the variable unset it returns an empty string, which the caller has to treat as
// a failure.
std::string keyring_files_text() {
  std::string all;
  const char* dir = std::getenv("VTR_KEYRING_DIR");
  if (dir == nullptr) return all;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    all.append(std::istreambuf_iterator<char>(in), {});
  }
  return all;
}

}  // namespace

TEST(SecretServiceVault, MissingItemReadsAsNothingAndClearsCleanly) {
  SecretServiceVault v(kService, "never-written");
  auto loaded = v.load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  EXPECT_FALSE(loaded->has_value());
  EXPECT_TRUE(v.clear().ok());
  EXPECT_TRUE(v.is_persistent());
}

TEST(SecretServiceVault, SavesReplacesAndDeletes) {
  SecretServiceVault v(kService, "acct-a");
  const std::string first = R"({"session":null,"pending":null,"last_subject":"usr_1"})";
  // Holds multi-byte UTF-8 sequences, so a conversion on the way in or out would show up as a
  // difference.
  const std::string second = "caf\xC3\xA9 \xE2\x80\xA6 replaced";
  ASSERT_TRUE(v.save(first).ok());
  ASSERT_TRUE(v.save(second).ok());
  auto loaded = v.load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  ASSERT_TRUE(loaded->has_value());
  // The first star opens the result and the second the optional inside it, which is why both are
  // asserted beforehand.
  EXPECT_EQ(**loaded, second);

  ASSERT_TRUE(v.clear().ok());
  auto after = v.load();
  ASSERT_TRUE(after.ok());
  EXPECT_FALSE(after->has_value());
}

// `a` and `b` differ only in account, one name being a prefix of the other; `a` and `c` differ
// only in service. Clearing `b` must leave both others, so a lookup by prefix or by one attribute
// alone would fail here.
TEST(SecretServiceVault, ItemsAreKeyedByServiceAndAccount) {
  SecretServiceVault a(kService, "shared-name");
  SecretServiceVault b(kService, "shared-name-2");
  SecretServiceVault c("com.example.vtr-other.v1", "shared-name");
  ASSERT_TRUE(a.save("A").ok());
  ASSERT_TRUE(b.save("B").ok());
  ASSERT_TRUE(c.save("C").ok());
  EXPECT_EQ(a.load()->value(), "A");
  EXPECT_EQ(b.load()->value(), "B");
  EXPECT_EQ(c.load()->value(), "C");
  ASSERT_TRUE(b.clear().ok());
  EXPECT_EQ(a.load()->value(), "A");
  EXPECT_EQ(c.load()->value(), "C");
  EXPECT_TRUE(a.clear().ok());
  EXPECT_TRUE(c.clear().ok());
}

TEST(SecretServiceVault, DataIsNotStoredInTheClear) {
  const std::string secret = "refresh-token-4b1d9c0e7a-plain-marker";
  SecretServiceVault v(kService, "at-rest");
  ASSERT_TRUE(v.save(secret).ok());
  std::string files = keyring_files_text();
  // Without this check the search below would pass on no data at all.
  ASSERT_FALSE(files.empty()) << "no keyring file was written";
  EXPECT_EQ(files.find(secret), std::string::npos);
  EXPECT_TRUE(v.clear().ok());
}

// Run with a session bus address that leads nowhere.
TEST(NoSecretService, EveryCallFails) {
  SecretServiceVault v(kService, "acct");
  auto loaded = v.load();
  ASSERT_FALSE(loaded.ok());
  EXPECT_FALSE(loaded.error().message.empty());
  EXPECT_FALSE(v.save("x").ok());
  EXPECT_FALSE(v.clear().ok());
}
