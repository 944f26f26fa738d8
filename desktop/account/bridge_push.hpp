#pragma once
// Keeps the bridge runtime's copy of the device session in step with the account.
#include "desktop/account/native_auth.hpp"
#include "desktop/supervisor/supervisor.hpp"

namespace vtr::account {

inline constexpr std::chrono::milliseconds kBridgePushTimeout{8000};

// Hands the bridge the current access token, or tells it to drop the one it holds. Acts only
// for the hosted bridge that this supervisor started, once it is ready and while it still runs.
// The caller holds the account lock. A clear that does not go through stops the bridge, so
// that no bridge keeps a session the account no longer has. Nothing is reported.
void sync_auth_bridge(NativeAuth& auth, supervisor::Supervisor& supervisor);

}  // namespace vtr::account
