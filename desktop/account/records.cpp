/*
 * Turns the account's records into JSON and back, and builds and inspects the error replies.
 * Writers fill ordered objects, so the order of the assignments is the key order of the output.
 * Reading runs from text through read_record into read_session and read_pending; the first bad
 * field ends it with a message that names the record and the key, so a caller gets a complete
 * record or none. The functions share no state.
 */
#include "desktop/account/records.hpp"

#include "common/json/json.hpp"

namespace vtr::account::auth {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace js = vtr::json;

ordered_json nullable(const std::optional<std::string>& s) { return s ? ordered_json(*s) : ordered_json(nullptr); }

std::string field_error(std::string_view record, js::FieldError e, std::string_view key) {
  return std::string(record) + ": " + js::describe(e, key);
}

// Absent means false; present it must be a boolean (null included is refused).
vtr::Result<bool> flag(const json& obj, std::string_view record, std::string_view key) {
  // The missing key is answered before get_bool is asked, so an item without the flag still reads
  // as false instead of failing the whole record.
  if (!obj.contains(key)) return false;
  auto v = js::get_bool(obj, key);
  if (!v) return vtr::err(field_error(record, v.error(), key));
  return *v;
}

}  // namespace

ordered_json to_json(const Session& s) {
  ordered_json j = ordered_json::object();
  j["gateway"] = s.gateway;
  j["subject"] = s.subject;
  j["device_id"] = s.device_id;
  j["access_token"] = s.access_token;
  j["refresh_token"] = s.refresh_token;
  j["expires_at"] = s.expires_at;
  j["refresh_in_flight"] = s.refresh_in_flight;
  j["revocation_pending"] = s.revocation_pending;
  return j;
}

ordered_json to_json(const Pending& p) {
  ordered_json j = ordered_json::object();
  j["gateway"] = p.gateway;
  j["verifier"] = p.verifier;
  j["state"] = p.state;
  j["created"] = p.created;
  j["expected_subject"] = nullable(p.expected_subject);
  return j;
}

// An absent part is written as null, not left out; read_record takes a null session or pending as
// absent, so these two survive a round trip.
ordered_json to_json(const Record& r) {
  ordered_json j = ordered_json::object();
  j["session"] = r.session ? to_json(*r.session) : ordered_json(nullptr);
  j["pending"] = r.pending ? to_json(*r.pending) : ordered_json(nullptr);
  j["last_subject"] = nullable(r.last_subject);
  return j;
}

// The sign-in URL is left out when there is none, while the other optional fields are written as
// null. Pages can therefore rely on those keys being there, but not on login_url.
ordered_json to_json(const Status& s) {
  ordered_json j = ordered_json::object();
  if (s.login_url) j["login_url"] = *s.login_url;
  j["state"] = s.state;
  j["subject"] = nullable(s.subject);
  j["device_id"] = nullable(s.device_id);
  j["error"] = nullable(s.error);
  j["persisted"] = s.persisted;
  j["bridge_connected"] = s.bridge_connected;
  return j;
}

vtr::Result<std::string> write_record(const Record& record) { return js::try_dump(to_json(record), js::compact()); }

vtr::Result<Session> read_session(const json& v) {
  if (!v.is_object()) return vtr::err(std::string("session: not an object"));
  Session s;
  struct Text {
    const char* key;
    std::string Session::*field;
  };
  // Each row ties a JSON key to the member it fills, and all five are required. A new required
  // string needs a row here and a line in the Session writer, or saved items will no longer read
  // back.
  static const Text texts[] = {{"gateway", &Session::gateway},
                               {"subject", &Session::subject},
                               {"device_id", &Session::device_id},
                               {"access_token", &Session::access_token},
                               {"refresh_token", &Session::refresh_token}};
  for (const auto& t : texts) {
    auto r = js::get_string(v, t.key);
    if (!r) return vtr::err(field_error("session", r.error(), t.key));
    s.*t.field = std::move(*r);
  }
  // Required, unlike the two flags below: a session without an expiry is refused, not read as 0.
  auto expires = js::get_uint(v, "expires_at");
  if (!expires) return vtr::err(field_error("session", expires.error(), "expires_at"));
  s.expires_at = *expires;
  auto in_flight = flag(v, "session", "refresh_in_flight");
  if (!in_flight) return vtr::err(in_flight.error());
  s.refresh_in_flight = *in_flight;
  auto revocation = flag(v, "session", "revocation_pending");
  if (!revocation) return vtr::err(revocation.error());
  s.revocation_pending = *revocation;
  return s;
}

vtr::Result<Pending> read_pending(const json& v) {
  if (!v.is_object()) return vtr::err(std::string("pending: not an object"));
  Pending p;
  // Same member-pointer scheme as in read_session: the key in the JSON and the field it fills
  // travel as a pair, and a failure on one of them drops the partly filled value.
  for (auto [key, field] : {std::pair{"gateway", &Pending::gateway}, std::pair{"verifier", &Pending::verifier},
                            std::pair{"state", &Pending::state}}) {
    auto r = js::get_string(v, key);
    if (!r) return vtr::err(field_error("pending", r.error(), key));
    p.*field = std::move(*r);
  }
  auto created = js::get_uint(v, "created");
  if (!created) return vtr::err(field_error("pending", created.error(), "created"));
  p.created = *created;
  auto expected = js::optional_string(v, "expected_subject");
  if (!expected) return vtr::err(field_error("pending", expected.error(), "expected_subject"));
  p.expected_subject = std::move(*expected);
  return p;
}

vtr::Result<Record> read_record(std::string_view text) {
  auto parsed = js::parse(text, js::ParseOptions{.reject_duplicates = true});
  if (!parsed) return vtr::err("record: " + parsed.error());
  const json& v = *parsed;
  if (!v.is_object()) return vtr::err(std::string("record: not an object"));
  Record r;
  // Missing and null both leave the field empty. Anything else goes to read_session, which refuses
  // a non-object, so a damaged session fails the record and does not pass for being signed out.
  if (auto it = v.find("session"); it != v.end() && !it->is_null()) {
    auto s = read_session(*it);
    if (!s) return vtr::err(s.error());
    r.session = std::move(*s);
  }
  if (auto it = v.find("pending"); it != v.end() && !it->is_null()) {
    auto p = read_pending(*it);
    if (!p) return vtr::err(p.error());
    r.pending = std::move(*p);
  }
  auto last = js::optional_string(v, "last_subject");
  if (!last) return vtr::err(field_error("record", last.error(), "last_subject"));
  r.last_subject = std::move(*last);
  return r;
}

Reply Reply::error(std::uint16_t status, std::string_view code) {
  std::string message(code);
  // For "request_too_large" the message becomes "request too large"; the code itself goes into the
  // reply unchanged, since callers compare it.
  for (char& c : message) {
    if (c == '_') c = ' ';
  }
  Reply r;
  r.status = status;
  r.data = json{{"error", json{{"code", std::string(code)}, {"message", message}}}};
  return r;
}

Reply Reply::sent_unconfirmed(std::string_view code) {
  Reply r;
  r.status = 503;
  // The two booleans tell the page that the request went out and must not be repeated
  // automatically, because a second send could apply a change twice.
  r.data = json{{"error", json{{"automatic_retry_allowed", false},
                               {"code", std::string(code)},
                               {"message", kSentUnconfirmedMessage},
                               {"request_sent", true}}}};
  return r;
}

ordered_json Reply::to_json() const {
  ordered_json j = ordered_json::object();
  j["status"] = status;
  // The outer object keeps insertion order, so status comes first; the objects inside data were
  // already sorted by key and stay so after the conversion.
  j["data"] = ordered_json(data);
  return j;
}

std::string Reply::to_text() const { return js::dump(to_json(), js::compact()); }

std::optional<std::string> error_code(const Reply& reply) {
  const json& d = reply.data;
  // Each level is checked for its type before the next lookup, so a null body, an array or
  // {"error": "text"} gives nothing and does not throw.
  if (!d.is_object()) return std::nullopt;
  auto e = d.find("error");
  if (e == d.end() || !e->is_object()) return std::nullopt;
  auto c = e->find("code");
  if (c == e->end() || !c->is_string()) return std::nullopt;
  return c->get<std::string>();
}

}  // namespace vtr::account::auth
