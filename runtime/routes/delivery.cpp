#include "runtime/routes/delivery.hpp"

#include <mutex>
#include <stdexcept>
#include <vector>

#include "common/json/json.hpp"
#include "common/log/log.hpp"
#include "common/text/text.hpp"
#include "common/url/url.hpp"

namespace vtr::routes {
namespace {

std::string decode_once(std::string_view text) { return vtr::text::lossy_utf8(vtr::url::percent_decode(text)); }

std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

bool has_dot_segment(std::string_view path, bool decode_each) {
  for (std::string_view seg : segments(path)) {
    std::string s = decode_each ? decode_once(seg) : std::string(seg);
    if (s == "." || s == "..") return true;
  }
  return false;
}

// Repeated slashes collapsed: servers commonly route "/api//auth/x" as "/api/auth/x".
std::string collapsed(std::string_view path) {
  std::string out;
  for (char c : path)
    if (!(c == '/' && !out.empty() && out.back() == '/')) out.push_back(c);
  return out;
}

// The two delivery records: an event name and its fields as one JSON object.
std::string record(std::string_view event, const nlohmann::ordered_json& fields) {
  return std::string(event) + " " + vtr::json::dump(fields, vtr::json::python_default());
}

}  // namespace

bool valid_outbox_path(std::string_view path) {
  // The row is sent as written: anything the HTTP client would refuse to put on a request line
  // is refused here, so that it can never be mistaken for a send that may have happened.
  for (unsigned char c : path)
    if (c <= 0x20 || c >= 0x7f) return false;
  std::string decoded = decode_once(path);
  if (decode_once(decoded) != decoded) return false;
  if (decoded.rfind("/api/", 0) != 0) return false;
  for (unsigned char c : decoded)
    if (c < 32 || c == '\\' || c == '#') return false;
  std::string_view decoded_path = std::string_view(decoded).substr(0, decoded.find('?'));
  if (has_dot_segment(decoded_path, false)) return false;
  // The row is sent as received: an encoded "?" must not hide a dot segment from the check above.
  if (has_dot_segment(path.substr(0, path.find('?')), true)) return false;
  std::string routed = collapsed(decoded_path);
  if (routed == "/api/auth" || routed.rfind("/api/auth/", 0) == 0) return false;
  return true;
}

bool valid_idempotency_key(std::string_view key) {
  if (key.empty() || key.size() > 200) return false;
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool truthy(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return false;
    case nlohmann::json::value_t::boolean:
      return v.get<bool>();
    case nlohmann::json::value_t::number_integer:
      return v.get<std::int64_t>() != 0;
    case nlohmann::json::value_t::number_unsigned:
      return v.get<std::uint64_t>() != 0;
    case nlohmann::json::value_t::number_float:
      return v.get<double>() != 0.0;
    case nlohmann::json::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    default:
      return !v.empty();
  }
}

namespace {

// A 2xx answer that still says the write was not taken.
bool refused_in_substance(const std::string& body) {
  if (body.empty()) return false;
  auto parsed = vtr::json::parse(body);
  if (!parsed || !parsed->is_object()) return false;
  auto ok = parsed->find("ok");
  if (ok != parsed->end() && ok->is_boolean() && !ok->get<bool>()) return true;
  auto error = parsed->find("error");
  return error != parsed->end() && truthy(*error);
}

}  // namespace

int replay_outbox(const Delivery& d) {
  bridge::BridgeSession& session = d.session;
  std::lock_guard guard(session.lock);
  bridge::Scope scope = session.scope();
  std::string bearer = d.access_token();
  store::Scope s{scope.gateway, scope.account_id};
  auto log = vtr::log::logger("desktop_runtime.bridge");

  int delivered = 0;
  for (const store::OutboxItem& row : must(d.store.pending(s))) {
    const std::string& key = row.idempotency_key;
    // Its listing carries the error; the rows after it still go.
    if (!row.readable) continue;
    if (!must(d.store.claim(key, s))) continue;
    nlohmann::ordered_json fields{{"account_id", s.account_id}, {"idempotency_key", key}};

    auto reply = d.send(row, bearer);
    if (!reply) {
      const vtr::http::NetworkError& e = reply.error();
      if (e.kind == vtr::http::NetworkErrorKind::not_sent && !e.may_have_been_sent) {
        // Nothing reached the gateway, so the write may be tried again later.
        must(d.store.release(key, s, "gateway_unreachable"));
        session.connected = false;
        session.last_error = "gateway_unreachable";
        log->warn(record("bridge_delivery_not_sent", fields));
        break;
      }
      must(d.store.record_result(key, s, "uncertain", std::nullopt, "delivery_outcome_unknown"));
      session.connected = false;
      session.last_error = "delivery_outcome_unknown";
      log->warn(record("bridge_delivery_uncertain", fields));
      break;
    }

    long status = reply->status;
    bool success = status >= 200 && status <= 299;
    if (success && !refused_in_substance(reply->body)) {
      must(d.store.record_result(key, s, "delivered", status, std::nullopt));
      session.connected = true;
      session.last_error.reset();
      fields["upstream_status"] = status;
      log->info(record("bridge_delivery_ack", fields));
      ++delivered;
      continue;
    }

    std::string state = status == 401 || status == 403 ? "auth_required" : status >= 500 ? "uncertain" : "rejected";
    must(d.store.record_result(key, s, state, status, state == "rejected" ? "upstream_rejected" : state));
    session.last_error = state;
    if (state == "auth_required") {
      session.connected = false;
      session.access_token.reset();
      session.refresh_token.reset();
    }
    break;
  }
  return delivered;
}

}  // namespace vtr::routes
