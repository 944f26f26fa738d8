#pragma once
// A file-backed item store for test builds, standing in for the user's keyring. Faults can be
// set from the test process (FileVaultFaults) or from outside through marker files in the
// folder, so black-box tests can make the keyring slow, locked or failing.
//
// Marker files, checked at every call:
//   fault-locked      every call fails
//   fault-read        load fails
//   fault-write       save and clear fail
//   fault-delay-ms    the call first waits that many milliseconds (the file holds the number)
//   prompt-open       the call waits while this file exists (at most 60 s), like an open prompt
#ifndef VELTRANE_TEST_HOOKS
#error "the file-backed vault exists only in builds with test hooks"
#endif

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/keychain/vault.hpp"

namespace vtr::keychain {

enum class VaultCall { load, save, clear };

struct FileVaultFaults {
  std::atomic<int> delay_ms{0};
  std::atomic<bool> locked{false};
  std::atomic<bool> fail_read{false};
  std::atomic<bool> fail_write{false};
  // Runs at the start of every call, before the faults above; a test can block in it to hold a
  // prompt open. Set it before the vault is shared between threads.
  std::function<void(VaultCall)> on_call;
};

class FileVault : public Vault {
 public:
  // The folder is created with mode 0700 when missing; item files are created with mode 0600.
  FileVault(std::filesystem::path dir, std::string service, std::string account,
            std::shared_ptr<FileVaultFaults> faults = nullptr);

  bool is_persistent() const override { return true; }
  vtr::Result<std::optional<std::string>, VaultError> load() override;
  vtr::Result<void, VaultError> save(const std::string& data) override;
  vtr::Result<void, VaultError> clear() override;

  // Where the item's data lives.
  std::filesystem::path item_path() const;

 private:
  vtr::Result<void, VaultError> enter(VaultCall call);

  std::filesystem::path dir_;
  std::string service_;
  std::string account_;
  std::shared_ptr<FileVaultFaults> faults_;
};

}  // namespace vtr::keychain
