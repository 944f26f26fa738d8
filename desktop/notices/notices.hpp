#pragma once
// The notices thread: every 20 s, while the supervisor is ready, it asks the bridge for the
// device's notices, shows each as a system notification and acknowledges their ids.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/supervisor/supervisor.hpp"
#include "platform/webview/app.hpp"

namespace vtr::notices {

// The bridge refuses a whole acknowledgement with more ids than this, or with an id that is
// empty or longer than kMaxIdChars characters.
inline constexpr std::size_t kMaxAckIds = 20;
inline constexpr std::size_t kMaxIdChars = 100;

// The period; with test hooks built in, VELTRANE_TEST_NOTICES_PERIOD_MS replaces it.
std::chrono::milliseconds poll_period();

struct Notice {
  std::string title;
  std::string body;
};

// What one answer of the bridge asks for: the notices to show, in order, and the ids to
// acknowledge, split into acknowledgements the bridge accepts (ids it would refuse are left out).
struct Poll {
  std::vector<Notice> shown;
  std::vector<std::vector<std::string>> acks;
};
Poll read_notices(const nlohmann::json& notices);

// One poll: nothing unless the supervisor is ready; every failure ends it silently.
void poll_once(const webview::App& app, supervisor::Supervisor& supervisor);

// The thread body: sleeps a period, polls, and so on until the program ends.
void poll_notices(webview::App app, std::shared_ptr<supervisor::Supervisor> supervisor);

}  // namespace vtr::notices
