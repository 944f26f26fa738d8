#include "runtime/core/records.hpp"

#include <mutex>

namespace vtr::core {

VeltraneError::VeltraneError(const std::string& message, nlohmann::ordered_json detail,
                             std::optional<std::string> request_id)
    : std::runtime_error(message),
      message_(message),
      detail_(detail.is_null() ? nlohmann::ordered_json::object() : std::move(detail)),
      request_id_(std::move(request_id)) {}

nlohmann::ordered_json VeltraneError::to_dict() const {
  nlohmann::ordered_json inner = nlohmann::ordered_json::object();
  inner["code"] = std::string(code());
  inner["message"] = message_;
  inner["detail"] = detail_;
  inner["request_id"] = request_id_ ? nlohmann::ordered_json(*request_id_) : nlohmann::ordered_json(nullptr);
  inner["retryable"] = retryable();
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["error"] = std::move(inner);
  return out;
}

std::string printable(const std::string& s) { return s; }
std::string printable(const VeltraneError& e) { return e.message(); }
std::string printable(const std::exception& e) { return e.what(); }

nlohmann::ordered_json Check::as_dict() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["name"] = name;
  out["ok"] = ok;
  out["hard"] = hard;
  out["detail"] = detail;
  return out;
}

nlohmann::ordered_json liveness_payload(std::string_view service) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["status"] = "ok";
  out["service"] = std::string(service);
  return out;
}

Readiness readiness_payload(std::string_view service, const std::vector<Check>& checks, std::string_view app_env) {
  bool ready = true, degraded = false;
  nlohmann::ordered_json by_name = nlohmann::ordered_json::object();
  for (const Check& c : checks) {
    if (c.hard && !c.ok) ready = false;
    if (!c.ok) degraded = true;
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["ok"] = c.ok;
    entry["hard"] = c.hard;
    entry["detail"] = c.detail;
    by_name[c.name] = std::move(entry);  // a later check of the same name replaces the earlier
  }
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["ready"] = ready;
  body["service"] = std::string(service);
  body["app_env"] = std::string(app_env);
  body["degraded"] = degraded;
  body["checks"] = std::move(by_name);
  return {std::move(body), ready ? 200 : 503};
}

std::int64_t DateTime::unix_seconds() const {
  using namespace std::chrono;
  return floor<seconds>(instant().time_since_epoch()).count();
}

DateTime utc(vtr::time::SystemTime t) { return DateTime{t, 0}; }

vtr::Result<DateTime> parse_datetime(std::string_view text) {
  auto r = vtr::time::parse_iso8601(text);
  if (!r) return vtr::err(r.error());
  return DateTime{r->wall, r->offset_seconds};
}

namespace {
std::mutex& clock_mu() {
  static std::mutex mu;
  return mu;
}
ClockFn& clock_slot() {
  static ClockFn fn;
  return fn;
}
}  // namespace

DateTime utcnow() {
  ClockFn fn;
  {
    std::lock_guard lock(clock_mu());
    fn = clock_slot();
  }
  // Called outside the lock: a clock may itself read the time through utcnow's neighbours.
  return fn ? fn() : utc(std::chrono::system_clock::now());
}

void set_clock(ClockFn clock) {
  std::lock_guard lock(clock_mu());
  clock_slot() = std::move(clock);
}

std::optional<DateTime> as_utc(const std::optional<DateTime>& t) {
  if (!t) return std::nullopt;
  if (!t->has_zone()) return DateTime{t->reading, 0};
  return DateTime{t->instant(), 0};
}

}  // namespace vtr::core
