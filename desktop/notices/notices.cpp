/*
 * Fetches the device's notices from the bridge, shows them and acknowledges them in batches. The
 * thread body waits a period and runs one poll, which reads the answer into a plan before it acts
 * on it: first the notifications, then one request for each batch of ids. Nothing is kept between
 * polls, so a failed one is simply followed by the next.
 */
#include "desktop/notices/notices.hpp"

#include <cstdlib>

#include "common/http/http.hpp"
#include "common/sync/thread.hpp"
#include "common/text/text.hpp"
#include "desktop/supervisor/settings.hpp"
#include "desktop/version/version.hpp"

namespace vtr::notices {
namespace {

using Json = nlohmann::json;

constexpr std::chrono::milliseconds kPeriod{20000};
constexpr std::chrono::milliseconds kRequestLimit{3000};

std::string string_or(const Json& notice, const char* key, const std::string& fallback) {
  if (!notice.is_object()) return fallback;
  auto it = notice.find(key);
  return it != notice.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// The length is counted in characters, not bytes, after invalid UTF-8 has been made readable; an
// id of exactly kMaxIdChars still passes.
bool acknowledgeable(const std::string& id) {
  return !id.empty() && text::utf8_length(text::lossy_utf8(id)) <= kMaxIdChars;
}

// Both requests carry the native token: no proxy may see it and no redirect may carry it away.
http::Request bridge_request(const std::string& method, const std::string& url, const std::string& token) {
  http::Request req;
  req.method = method;
  req.url = url;
  req.user_agent = version::user_agent();
  req.timeout = kRequestLimit;
  req.proxy = http::Proxy::none;
  req.redirects = http::Redirects::none();
  req.headers.push_back({"x-native-token", token});
  // The program's teardown waits for the polling thread, so the request is given the ending check
  // too.
  req.give_up = sync::ending;
  return req;
}

}  // namespace

std::chrono::milliseconds poll_period() {
#ifdef VELTRANE_TEST_HOOKS
  if (const char* v = std::getenv("VELTRANE_TEST_NOTICES_PERIOD_MS")) {
    char* end = nullptr;
    long ms = std::strtol(v, &end, 10);
    // The whole value must be a positive number: "250" gives 250 ms, while "250ms", "0" and an
    // empty value fall back to kPeriod.
    if (end != v && *end == '\0' && ms > 0) return std::chrono::milliseconds(ms);
  }
#endif
  return kPeriod;
}

Poll read_notices(const Json& notices) {
  Poll poll;
  std::vector<std::string> ack;
  for (const Json& notice : notices) {
    // Showing comes before the id checks, so a notice without a usable id is still shown, only not
    // acknowledged.
    poll.shown.push_back({string_or(notice, "title", "Quorlin"), string_or(notice, "body", "")});
    if (!notice.is_object()) continue;
    auto id = notice.find("id");
    if (id == notice.end() || !id->is_string() || !acknowledgeable(id->get<std::string>())) continue;
    ack.push_back(id->get<std::string>());
    // Full batches leave at once and the rest follows after the loop: 45 usable ids give batches
    // of 20, 20 and 5.
    if (ack.size() == kMaxAckIds) {
      poll.acks.push_back(std::move(ack));
      ack.clear();
    }
  }
  if (!ack.empty()) poll.acks.push_back(std::move(ack));
  return poll;
}

void poll_once(const webview::App& app, supervisor::Supervisor& supervisor) {
  if (!supervisor.is_ready()) return;
  const std::string base = supervisor.bridge_url();
  const std::string token = supervisor.native_bridge_token();
  http::Client client;
  auto reply = client.send(bridge_request("GET", base + "/native/notices", token));
  if (!reply || reply->status < 200 || reply->status > 299) return;
  // With exceptions turned off, malformed JSON comes back as a discarded value, which the next
  // line filters out.
  Json answer = Json::parse(reply->body, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) return;
  auto list = answer.find("notices");
  if (list == answer.end() || !list->is_array()) return;

  Poll poll = read_notices(*list);
  for (const Notice& n : poll.shown) (void)app.notify({n.title, n.body});
  for (const auto& ids : poll.acks) {
    http::Request ack = bridge_request("POST", base + "/native/notices/ack", token);
    ack.headers.push_back({"Content-Type", "application/json"});
    ack.body = Json{{"ids", ids}}.dump();
    (void)client.send(ack);
  }
}

void poll_notices(webview::App app, std::shared_ptr<supervisor::Supervisor> supervisor) {
  const auto period = poll_period();
  // Ends with the program, which waits for this thread before it tears down.
  while (sync::pause(period)) poll_once(app, *supervisor);
}

}  // namespace vtr::notices
