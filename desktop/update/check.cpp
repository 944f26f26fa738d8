/*
 * Runs one update check at a time and keeps what it finds. run_update_check builds a channel from
 * the Environment, asks it for an update, stores a Candidate in the Controller or clears the old
 * one, then logs and persists the result. program_environment supplies the real values and channel
 * factory, and defer_update later reads the kept candidate to decide whether waiting is allowed.
 */
#include "desktop/update/check.hpp"

#include "common/log/log.hpp"
#include "desktop/product/product.hpp"
#include "desktop/supervisor/settings.hpp"
#include "desktop/update/log.hpp"
#include "desktop/version/version.hpp"

namespace vtr::update {
namespace {

// Run when a check ends without an update, so that an earlier candidate does not outlive it.
vtr::Status clear_candidate(Controller& controller) {
  auto guard = controller.candidate.lock_checked();
  if (!guard) return vtr::err(kStateUnavailable);
  guard->get().reset();
  return {};
}

}  // namespace

Environment program_environment() {
  Environment env;
  env.version = version::current();
  env.endpoint = product::updater_endpoint();
  env.public_key = product::updater_public_key();
  env.data_dir = supervisor::conventional_data_dir();
  // The factory returns the Channel interface, so another Environment can supply a different
  // implementation.
  env.make_channel = [](updater::Config config)
      -> vtr::Result<std::shared_ptr<updater::Channel>, updater::BuildError> {
    auto built = updater::Updater::build(std::move(config));
    if (!built) return vtr::err(built.error());
    return std::shared_ptr<updater::Channel>(*built);
  };
  return env;
}

vtr::Result<UpdateCheckResult> run_update_check(Controller& controller, const Environment& env) {
  if (!controller.try_begin()) return vtr::err(kBusy);
  // Built only once try_begin has succeeded, so a refused call leaves the running check's claim
  // alone.
  BusyScope busy(controller);

  if (auto endpoint = validate_download_url(env.endpoint); !endpoint) return vtr::err(endpoint.error());
  updater::Config config;
  config.endpoints = {env.endpoint};
  config.public_key = env.public_key;
  config.current_version = env.version;
  config.client.user_agent = version::user_agent();
  config.client.https_only = true;
  config.timeout = kManifestTimeout;
  auto channel = env.make_channel(std::move(config));
  if (!channel) return vtr::err(channel.error() == updater::BuildError::endpoints ? kChannelConfigInvalid : kCheckerUnavailable);

  UpdateCheckResult result;
  auto found = (*channel)->check();
  // A failed check is not an error to the caller: it becomes a result that is logged and persisted
  // like the others.
  if (!found) {
    if (auto cleared = clear_candidate(controller); !cleared) return vtr::err(cleared.error());
    result = UpdateCheckResult::none(env.version, env.endpoint, kChannelUnverified);
  } else if (!found->has_value()) {
    if (auto cleared = clear_candidate(controller); !cleared) return vtr::err(cleared.error());
    result = UpdateCheckResult::up_to_date(env.version, env.endpoint);
  } else {
    updater::Update update = **found;
    if (auto address = validate_download_url(update.download_url); !address) return vtr::err(address.error());
    update.timeout = kDownloadTimeout;
    result = evaluate_manifest(env.version, env.endpoint, LatestManifest{update.version, update.notes, {}, {}});
    // Copied from update before the move into the Candidate below empties it.
    CandidateIdentity identity{update.version, update.download_url, update.signature, update.notes};
    auto guard = controller.candidate.lock_checked();
    if (!guard) return vtr::err(kStateUnavailable);
    auto& kept = guard->get();
    Receipt receipt = kept ? Receipt::for_candidate(kept->identity, kept->receipt, identity, *env.clock)
                           : Receipt::for_candidate(std::nullopt, std::nullopt, identity, *env.clock);
    // Set before result is copied into the candidate, so the kept and returned results carry the
    // same id.
    result.check_id = receipt.check_id;
    kept = Candidate{std::move(update), *channel, result, receipt, std::move(identity)};
  }

  logger()->info("desktop_update phase=checked available={} version={}", result.available ? "true" : "false",
                 log_version(result.version));
  // A failed write is returned as an error, although the candidate is already stored by then.
  if (auto written = persist_status(env.data_dir, result); !written) return vtr::err(written.error());
  return result;
}

vtr::Status defer_update(Controller& controller) {
  auto guard = controller.candidate.lock_checked();
  if (!guard) return vtr::err(kStateUnavailable);
  const auto& kept = guard->get();
  // Only a forced update refuses deferral; with no candidate kept, deferring succeeds.
  if (kept && kept->result.force) return vtr::err(kRequiredUpdate);
  return {};
}

}  // namespace vtr::update
