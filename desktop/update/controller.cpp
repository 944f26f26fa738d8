/*
 * Issues and checks the receipt that ties an installation to one check's candidate, and decides
 * whether the updates window may close.
 */
#include "desktop/update/controller.hpp"

#include "common/crypto/crypto.hpp"

namespace vtr::update {

Receipt Receipt::make(const time::Clock& clock) { return Receipt{crypto::uuid_v4(), clock.steady()}; }

Receipt Receipt::for_candidate(const std::optional<CandidateIdentity>& previous_identity,
                               const std::optional<Receipt>& previous, const CandidateIdentity& identity,
                               const time::Clock& clock) {
  // Re-checking the same release keeps its receipt, and so does not extend its life.
  if (previous_identity && previous && *previous_identity == identity &&
      clock.steady() - previous->issued_at <= kReceiptLifetime)
    return *previous;
  // The new id makes confirm refuse the one given out before, so consent to an earlier release
  // cannot install this one.
  return make(clock);
}

vtr::Status Receipt::confirm(std::string_view id, const time::Clock& clock) const {
  // The limit is inclusive, as in for_candidate: at 1800 seconds a receipt still passes, at 1801
  // it fails.
  if (id != check_id || clock.steady() - issued_at > kReceiptLifetime) return vtr::err(kConfirmationExpired);
  return {};
}

bool Controller::prevent_close() {
  if (busy.load(std::memory_order_acquire)) return true;
  auto guard = candidate.lock_checked();
  // A candidate that cannot be read might be a required one, so the window stays open.
  if (!guard) return true;
  const auto& c = **guard;
  return c && c->result.force;
}

}  // namespace vtr::update
