/*
 * Reads a work order from JSON into typed structs, holds it to fixed limits, writes it back as
 * JSON, and picks one error code out of a refused reply. validate_review ties the reading half
 * together: it measures the document, runs read_work_order, which calls read_manifest, then
 * compares ids and applies the limits. The readers check only presence, type and known names, so
 * an order taken straight from read_work_order has not been through the limits. Nothing is kept
 * between calls; the shared data are the constant tables of names.
 */
#include "desktop/account/device_order.hpp"

#include <array>
#include <set>

#include "common/json/json.hpp"
#include "common/text/text.hpp"
#include "common/url/url.hpp"

namespace vtr::account::device_order {
namespace {

using Json = nlohmann::json;

// Must stay in the order of OrderState: state_name indexes this table by the enum value, and
// read_work_order casts the index found here back to the enum.
constexpr std::array<std::string_view, 5> kStateNames = {"pending", "approved", "claimed", "cancelled", "stopped"};
// validate_review has its own literal limit of 4 actions, so a name added here does not raise how
// many an order may list.
constexpr std::array<std::string_view, 4> kActionNames = {"editor.edit", "browser.read", "browser.interact",
                                                          "terminal.execute"};
// A manifest key outside this table refuses the whole document, so a new field has to be added
// here as well as in read_manifest and to_json.
constexpr std::array<std::string_view, 8> kManifestKeys = {"task_id",     "title",   "instruction",
                                                           "applications", "origins", "actions",
                                                           "credit_ceiling_micro", "duration_seconds"};

vtr::Err<std::string> invalid() { return vtr::err(std::string(kResponseInvalid)); }

bool is_id_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Ids go straight into a URL path in review_path. The allowed characters include no "/", "." or
// "%", so an id stays one segment and needs no escaping.
bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (unsigned char c : id)
    if (!is_id_char(c)) return false;
  return true;
}

// Code points of text already known to be valid UTF-8.
template <class F>
bool all_code_points(std::string_view s, F ok) {
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // The lead byte gives its payload bits and each following byte adds six. For C3 A9, n is 2, cp
    // starts as 0x03 and becomes (0x03 << 6) | 0x29 = 0xE9.
    char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if (!ok(cp)) return false;
    i += n;
  }
  return true;
}

// Null stands for a missing key, and the typed readers below take null as a failure, so calls can
// be nested without a check between. The pointer refers into obj and lasts only while obj is alive
// and unchanged.
const Json* member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// On false, out may already hold the rejected text, so callers must drop the struct they were
// filling.
bool text_of(const Json* v, std::string& out) {
  if (!v || !v->is_string()) return false;
  out = v->get<std::string>();
  // A string that is not UTF-8 has no length in characters to check.
  return text::is_valid_utf8(out);
}

bool texts_of(const Json* v, std::vector<std::string>& out) {
  if (!v || !v->is_array()) return false;
  out.clear();
  for (const auto& item : *v) {
    std::string s;
    if (!text_of(&item, s)) return false;
    out.push_back(std::move(s));
  }
  return true;
}

// Only what the parser reads as unsigned: "1.0", "1e3", "-0" and integers past 64 bits are not.
bool unsigned_of(const Json* v, std::uint64_t& out) {
  if (!v || !v->is_number_unsigned()) return false;
  out = v->get<std::uint64_t>();
  return true;
}

// Upper-case hex is refused, so a digest has a single accepted spelling.
bool is_digest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool is_action_name(std::string_view s) {
  for (auto name : kActionNames)
    if (s == name) return true;
  return false;
}

// The minimum sizes equal the prefix lengths (7 and 21), so a bare prefix qualifies. Capitals,
// spaces and punctuation other than "_" fail, which keeps prose messages from being returned as
// codes.
bool qualifies(std::string_view code) {
  if (code.size() > 80) return false;
  for (unsigned char c : code)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return (code.size() >= 7 && (code.starts_with("native_") || code.starts_with("device_"))) ||
         (code.size() >= 21 && code.starts_with("authenticated_device_"));
}

}  // namespace

// The index is unchecked, so state must be one of the five enumerators.
std::string_view state_name(OrderState state) { return kStateNames[static_cast<std::size_t>(state)]; }

vtr::Result<std::string, std::string> review_path(std::string_view venture_id, std::string_view order_id) {
  if (!valid_id(venture_id) || !valid_id(order_id)) return vtr::err(std::string(kIdentifierInvalid));
  return "/api/ventures/" + std::string(venture_id) + "/device-work-orders/" + std::string(order_id);
}

bool bounded(std::string_view text, std::size_t max) {
  // NUL is tested apart because it is a valid character that a length count would let through.
  if (text.empty() || text.find('\0') != std::string_view::npos) return false;
  return text::utf8_length(text) <= max;
}

bool distinct(const std::vector<std::string>& items) {
  // The set holds views into items, so no text is copied and items must not change during the
  // call.
  std::set<std::string_view> seen;
  for (const auto& item : items)
    if (!seen.insert(item).second) return false;
  return true;
}

bool is_application_id(std::string_view text) {
  std::size_t labels = 0;
  std::size_t start = 0;
  for (;;) {
    // For "com.example" the first dot is at 3, giving "com", and the next search from 4 finds
    // none, giving "example" and two labels. Empty text, "a..b" and "a." each produce an empty
    // label and are refused; for "a." start equals the size, which substr allows.
    std::size_t dot = text.find('.', start);
    std::string_view label = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty()) return false;
    for (unsigned char c : label)
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    ++labels;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return labels >= 2;
}

bool is_bare_https_origin(std::string_view text) {
  // These checks look at the raw text because URL parsing under the WHATWG rules turns "\" into
  // "/" and drops tabs and newlines, so the parsed form would no longer show them.
  if (text.find_first_of("*\\") != std::string_view::npos) return false;
  if (!text::is_valid_utf8(text)) return false;
  bool plain = all_code_points(text, [](char32_t c) {
    return !(c <= 0x1F || (c >= 0x7F && c <= 0x9F) || text::is_unicode_space(c));
  });
  if (!plain) return false;
  auto parsed = url::parse(text);
  if (!parsed) return false;
  const url::Url& u = *parsed;
  if (u.scheme != "https" || !u.host || u.host->empty() || !u.username.empty() || !u.password.empty() ||
      u.query || u.fragment || u.has_opaque_path() || u.pathname() != "/")
    return false;
  constexpr std::string_view kPrefix = "https://";
  if (!text.starts_with(kPrefix)) return false;
  std::string_view rest = text.substr(kPrefix.size());
  return !rest.empty() && rest.find_first_of("/@") == std::string_view::npos;
}

vtr::Result<Manifest, std::string> read_manifest(const Json& value) {
  if (!value.is_object()) return invalid();
  for (const auto& [key, v] : value.items()) {
    bool known = false;
    for (auto k : kManifestKeys) known = known || key == k;
    if (!known) return invalid();
  }
  Manifest m;
  // The first missing or mistyped field ends the chain and the partly filled m is discarded.
  // Values are not judged here: a duration of 0 is read and refused later by validate_review.
  if (!text_of(member(value, "task_id"), m.task_id) || !text_of(member(value, "title"), m.title) ||
      !text_of(member(value, "instruction"), m.instruction) ||
      !texts_of(member(value, "applications"), m.applications) || !texts_of(member(value, "origins"), m.origins) ||
      !texts_of(member(value, "actions"), m.actions) ||
      !unsigned_of(member(value, "credit_ceiling_micro"), m.credit_ceiling_micro) ||
      !unsigned_of(member(value, "duration_seconds"), m.duration_seconds))
    return invalid();
  return m;
}

vtr::Result<WorkOrder, std::string> read_work_order(const Json& value) {
  if (!value.is_object()) return invalid();
  WorkOrder o;
  std::string state;
  if (!text_of(member(value, "id"), o.id) || !text_of(member(value, "workspace_id"), o.workspace_id) ||
      !text_of(member(value, "venture_id"), o.venture_id) || !text_of(member(value, "actor_id"), o.actor_id) ||
      !text_of(member(value, "device_id"), o.device_id) || !text_of(member(value, "state"), state) ||
      !text_of(member(value, "review_digest"), o.review_digest) ||
      !text_of(member(value, "expires_at"), o.expires_at))
    return invalid();
  bool named = false;
  for (std::size_t i = 0; i < kStateNames.size(); ++i)
    if (state == kStateNames[i]) {
      o.state = static_cast<OrderState>(i);
      named = true;
    }
  if (!named) return invalid();
  // A missing key and an explicit null both leave claimed_at empty, while a value of another type
  // refuses the document.
  if (const Json* claimed = member(value, "claimed_at"); claimed && !claimed->is_null()) {
    std::string at;
    if (!text_of(claimed, at)) return invalid();
    o.claimed_at = std::move(at);
  }
  const Json* manifest = member(value, "manifest");
  if (!manifest) return invalid();
  auto m = read_manifest(*manifest);
  if (!m) return vtr::err(std::move(m.error()));
  o.manifest = std::move(*m);
  return o;
}

vtr::Result<WorkOrder, std::string> validate_review(Json document, std::string_view venture_id,
                                                    std::string_view order_id, std::string_view device_id) {
  // The size is taken from the re-serialised text, so whitespace in the received reply does not
  // count. Exactly 262,144 bytes still passes.
  if (json::dump(document, json::compact()).size() > kMaxDocumentBytes) return vtr::err(std::string(kResponseBounds));
  auto read = read_work_order(document);
  if (!read) return read;
  const WorkOrder& o = *read;
  // These three ids get no limit below, since equality with the arguments fixes them. The form of
  // the arguments is not checked here.
  if (o.id != order_id || o.venture_id != venture_id || o.device_id != device_id)
    return vtr::err(std::string(kIdentityMismatch));

  const Manifest& m = o.manifest;
  auto each = [](const std::vector<std::string>& items, auto ok) {
    for (const auto& item : items)
      if (!ok(item)) return false;
    return true;
  };
  // Origins may be empty, but applications and actions may not. Both ends of a range are allowed:
  // a duration of 1800 passes and 1801 fails. Text limits count characters, so a title of 160
  // two-byte letters fits.
  const bool within = bounded(o.workspace_id, 128) && bounded(o.actor_id, 256) && bounded(o.expires_at, 64) &&
                      is_digest(o.review_digest) && bounded(m.task_id, 128) && bounded(m.title, 160) &&
                      bounded(m.instruction, 12000) && !m.applications.empty() && m.applications.size() <= 8 &&
                      distinct(m.applications) && each(m.applications, is_application_id) &&
                      m.origins.size() <= 20 && distinct(m.origins) && each(m.origins, is_bare_https_origin) &&
                      !m.actions.empty() && m.actions.size() <= 4 && each(m.actions, is_action_name) &&
                      m.credit_ceiling_micro <= 1'000'000 && m.duration_seconds >= 1 && m.duration_seconds <= 1800;
  if (!within) return vtr::err(std::string(kScopeInvalid));
  return read;
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the
// output; plain nlohmann::json would sort the keys.
nlohmann::ordered_json to_json(const Manifest& m) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["task_id"] = m.task_id;
  j["title"] = m.title;
  j["instruction"] = m.instruction;
  j["applications"] = m.applications;
  j["origins"] = m.origins;
  j["actions"] = m.actions;
  j["credit_ceiling_micro"] = m.credit_ceiling_micro;
  j["duration_seconds"] = m.duration_seconds;
  return j;
}

nlohmann::ordered_json to_json(const WorkOrder& o) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = o.id;
  j["workspace_id"] = o.workspace_id;
  j["venture_id"] = o.venture_id;
  j["actor_id"] = o.actor_id;
  j["device_id"] = o.device_id;
  j["state"] = std::string(state_name(o.state));
  j["review_digest"] = o.review_digest;
  j["expires_at"] = o.expires_at;
  // Both branches are wrapped so that they share a type, and an unclaimed order gets a null rather
  // than losing the key.
  j["claimed_at"] = o.claimed_at ? nlohmann::ordered_json(*o.claimed_at) : nlohmann::ordered_json(nullptr);
  j["manifest"] = to_json(o.manifest);
  return j;
}

// Candidates are gathered in order of preference and the first that qualifies wins. A "detail" of
// "Not found" fails on its capital and space, so the nested codes still get their turn. The
// candidates point into parsed, which lives until the chosen code has been copied out.
std::string native_order_error(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return kRequestRejected;
  const Json& v = *parsed;
  std::vector<const Json*> candidates;
  if (v.is_object()) {
    if (const Json* detail = member(v, "detail"); detail && detail->is_string()) candidates.push_back(detail);
  }
  for (const char* pointer : {"/detail/error/code", "/error/code"}) {
    const Json* at = &v;
    std::string_view rest = pointer;
    // Each round drops the leading slash and takes one key: "/error/code" gives "error" with
    // "/code" left, then "code" with nothing left. A step into a non-object or a missing key makes
    // at null and ends the walk.
    while (at && !rest.empty()) {
      rest.remove_prefix(1);
      std::size_t slash = rest.find('/');
      std::string key(rest.substr(0, slash));
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
      at = at->is_object() ? member(*at, key.c_str()) : nullptr;
    }
    if (at && at->is_string()) candidates.push_back(at);
  }
  for (const Json* c : candidates) {
    const auto& code = c->get_ref<const std::string&>();
    if (qualifies(code)) return code;
  }
  return kRequestRejected;
}

}  // namespace vtr::account::device_order
