#pragma once
// The update controller (managed state "updates"): one update operation at a time and the
// candidate that the last check found, with the receipt that an installation must present.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/result/result.hpp"
#include "common/sync/guarded.hpp"
#include "common/time/time.hpp"
#include "desktop/update/policy.hpp"
#include "platform/updater/updater.hpp"

namespace vtr::update {

inline constexpr const char* kBusy = "An update operation is already running. Wait for its result.";
inline constexpr const char* kStateUnavailable = "Updater state unavailable.";
inline constexpr const char* kConfirmationExpired =
    "This update confirmation expired or changed. Check for updates again.";
inline constexpr std::chrono::seconds kReceiptLifetime{1800};

struct CandidateIdentity {
  std::string version;
  std::string download_url;
  std::string signature;
  std::optional<std::string> notes;
  bool operator==(const CandidateIdentity&) const = default;
};

struct Receipt {
  std::string check_id;
  time::SteadyTime issued_at;

  static Receipt make(const time::Clock& clock);
  // The previous receipt while it is for the same update and still valid; a new one otherwise.
  static Receipt for_candidate(const std::optional<CandidateIdentity>& previous_identity,
                               const std::optional<Receipt>& previous, const CandidateIdentity& identity,
                               const time::Clock& clock);
  vtr::Status confirm(std::string_view check_id, const time::Clock& clock) const;
};

struct Candidate {
  updater::Update found_update;
  std::shared_ptr<updater::Channel> channel;  // the updater that found it, for the download
  UpdateCheckResult result;
  Receipt receipt;
  CandidateIdentity identity;
};

struct Controller {
  std::atomic<bool> busy{false};
  sync::Guarded<std::optional<Candidate>> candidate;

  // Sets busy; false when it was already set.
  bool try_begin() {
    bool expected = false;
    return busy.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
  }
  void end() { busy.store(false, std::memory_order_release); }
  // Whether the updates window must stay open: an operation runs, or a required update waits.
  bool prevent_close();
};

// Clears busy when it goes, unless released (an installation that restarts keeps it set).
class BusyScope {
 public:
  explicit BusyScope(Controller& c) : c_(&c) {}
  ~BusyScope() {
    if (c_) c_->end();
  }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;
  void keep() { c_ = nullptr; }

 private:
  Controller* c_;
};

}  // namespace vtr::update
