#pragma once
// Server-sent-event streams from the gateway, relayed to `main`: at most four, one thread each,
// on the device's session, with back-off and an account check before every delivery.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result/result.hpp"
#include "common/sync/guarded.hpp"
#include "desktop/account/native_auth.hpp"
#include "desktop/commands/app_state.hpp"
#include "platform/webview/app.hpp"

namespace vtr::events {

inline constexpr const char* kFrameEvent = "quorlin-native-sse";
inline constexpr std::size_t kMaxStreams = 4;
inline constexpr std::size_t kMaxRecordBytes = 1'048'576;
inline constexpr std::size_t kReadSlice = 8192;
inline constexpr std::size_t kMaxEventsPath = 2048;

inline constexpr const char* kInvalidStreamRequest = "invalid_stream_request";
inline constexpr const char* kStreamUnavailable = "stream_unavailable";
inline constexpr const char* kStreamLimitReached = "stream_limit_reached";

// One dispatched record.
struct Parsed {
  std::string event;
  std::string data;
  std::optional<std::string> id;
};

// The event-stream text of one connection, fed read by read.
class Parser {
 public:
  // The records this read completed; on a fault (a line that is not UTF-8, a record over
  // 1 MiB, a bad event name or id) nothing of this read, and the parser is spent.
  vtr::Result<std::vector<Parsed>> feed(std::string_view bytes);

 private:
  vtr::Status line_done(std::vector<Parsed>& out);
  std::string line_;
  bool after_cr_ = false;
  std::vector<std::string> data_;
  std::string event_;
  std::optional<std::string> id_;
  std::size_t size_ = 0;
};

// 1 to 128 letters, digits, "_" or "-".
bool venture(std::string_view text);
// The checks of a subscription, before anything is registered.
bool valid_subscription(std::string_view id, std::string_view path, const std::optional<std::string>& last_event_id);

// Pacing of retries; only tests shorten the tick.
struct Timing {
  std::chrono::milliseconds tick{100};
  std::chrono::milliseconds lock_retry{50};
};

enum class Check { current, busy, stop };
// Whether the stream may go on: the account still matches, is only busy, or is gone.
Check current(const account::SharedAuth& auth, const account::RequestIdentity& identity, const Timing& timing = {});

// One stream's loop, on its own thread; returns when the stream ends.
void run(const webview::App& app, const account::SharedAuth& auth, const std::shared_ptr<std::atomic<bool>>& stop,
         const std::string& id, const std::string& path, std::string last_event_id, const Timing& timing = {});

class Hub : public commands::EventStreams {
 public:
  explicit Hub(Timing timing = {}) : timing_(timing) {}
  // Checks, registers and starts a stream; "invalid_stream_request", "stream_unavailable" or
  // "stream_limit_reached".
  vtr::Status subscribe(const webview::App& app, std::shared_ptr<account::SharedAuth> auth, const std::string& id,
                        const std::string& path, const std::optional<std::string>& last_event_id);
  // Asks the stream to end; it still counts until its thread has finished.
  void unsubscribe(const std::string& id);
  void stop_all() override;

 private:
  void remove(const std::string& id);
  // Shared with the stream threads, which outlive no hub but may outlive a call.
  std::shared_ptr<sync::Guarded<std::map<std::string, std::shared_ptr<std::atomic<bool>>>>> streams_ =
      std::make_shared<sync::Guarded<std::map<std::string, std::shared_ptr<std::atomic<bool>>>>>();
  Timing timing_;
};

// The tick of test builds' VELTRANE_TEST_STREAM_TICK_MS, else the default.
Timing timing_from_env();

}  // namespace vtr::events
