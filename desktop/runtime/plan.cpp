/*
 * Asks the local core over HTTP which program a session should run and checks the answer.
 * plan_session() refuses hosted mode, posts plan_body(), then gives a 2xx reply to read_plan() and
 * any other status to plan_refusal(). Failures come back as error texts in the result, including
 * those the JSON parser throws.
 */
#include "desktop/runtime/plan.hpp"

#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/http/http.hpp"
#include "common/text/text.hpp"
#include "desktop/supervisor/settings.hpp"
#include "desktop/version/version.hpp"

namespace vtr::sessions {
namespace {

using Json = nlohmann::json;

// Thrown out of the parser callback to stop the parse; a type of its own lets read_plan() tell it
// from the parser's errors.
struct DuplicateField : std::runtime_error {
  using std::runtime_error::runtime_error;
};

vtr::Result<std::vector<std::string>> string_list(const Json& v, const char* key) {
  if (!v.is_array()) return vtr::err("invalid type for `" + std::string(key) + "`: expected a list of strings");
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) return vtr::err("invalid type for `" + std::string(key) + "`: expected a list of strings");
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace

std::string plan_body(const PlanRequest& r) {
  Json body = Json::object();
  body["auto_approve"] = r.auto_approve;
  body["mode"] = r.mode;
  if (r.model) body["model"] = *r.model;
  if (r.prompt) body["prompt"] = *r.prompt;
  body["provider"] = r.provider;
  if (r.resume) body["resume"] = *r.resume;
  if (r.venture_id) body["venture_id"] = *r.venture_id;
  // Bytes that are not UTF-8 become the replacement character; with the default handler dump()
  // would throw.
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

vtr::Result<SessionPlan> read_plan(const std::string& body) {
  static const std::set<std::string> kFields = {"ok", "argv", "cwd", "scrub_vars"};
  std::set<std::string> seen;
  // The parser keeps the last of repeated keys; a plan that says two things is not a plan.
  auto once = [&](int depth, Json::parse_event_t event, Json& parsed) {
    // Keys of the outermost object arrive at depth 1, so a repeated "argv" inside a nested object
    // passes, as does a repeated top-level key outside kFields.
    if (depth == 1 && event == Json::parse_event_t::key) {
      const std::string key = parsed.get<std::string>();
      if (kFields.count(key) && !seen.insert(key).second) throw DuplicateField("duplicate field `" + key + "`");
    }
    return true;
  };
  Json j;
  try {
    j = Json::parse(body, once);
  } catch (const DuplicateField& e) {
    return vtr::err(std::string(e.what()));
  } catch (const Json::exception& e) {
    return vtr::err(std::string(e.what()));
  }
  if (!j.is_object()) return vtr::err(std::string("invalid type: expected a session plan object"));
  SessionPlan plan;
  std::optional<bool> ok;
  // Null counts as absent for ok, cwd and scrub_vars, but not for argv, where string_list()
  // refuses it.
  if (auto it = j.find("ok"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return vtr::err(std::string("invalid type for `ok`: expected a boolean"));
    ok = it->get<bool>();
  }
  auto argv = j.find("argv");
  if (argv == j.end()) return vtr::err(std::string("missing field `argv`"));
  auto list = string_list(*argv, "argv");
  if (!list) return vtr::err(list.error());
  // An empty list passes here; both hubs refuse it with "empty argv".
  plan.argv = std::move(*list);
  if (auto it = j.find("cwd"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return vtr::err(std::string("invalid type for `cwd`: expected a string"));
    plan.cwd = it->get<std::string>();
  }
  if (auto it = j.find("scrub_vars"); it != j.end() && !it->is_null()) {
    auto vars = string_list(*it, "scrub_vars");
    if (!vars) return vtr::err(vars.error());
    plan.scrub_vars = std::move(*vars);
  }
  // Checked last, so a false ok with no argv reports the missing field instead.
  if (ok && !*ok) return vtr::err(std::string("session plan rejected"));
  return plan;
}

// Picks the most specific text there is: the error's message, its code, the raw body, then the
// status. A code of "busy" gives "session plan failed: busy"; a blank body with status 502 gives
// "session plan failed: 502".
std::string plan_refusal(long status, const std::string& body) {
  // Parsed without exceptions: a body that is not JSON comes back discarded and falls through to
  // the raw text.
  Json j = Json::parse(body, nullptr, false);
  if (!j.is_discarded()) {
    const Json::json_pointer message("/detail/error/message"), code("/detail/error/code");
    if (j.contains(message) && j.at(message).is_string() && !j.at(message).get<std::string>().empty())
      return j.at(message).get<std::string>();
    if (j.contains(code) && j.at(code).is_string()) return "session plan failed: " + j.at(code).get<std::string>();
  }
  if (!text::trim_unicode(body).empty()) return "session plan failed: " + body;
  return "session plan failed: " + std::to_string(status);
}

vtr::Result<SessionPlan> plan_session(const supervisor::Supervisor& sup, const PlanRequest& request,
                                      std::chrono::milliseconds timeout) {
  if (sup.runtime_mode() == "hosted") return vtr::err(std::string(kHostedCodingText));
  http::Request req;
  req.method = "POST";
  req.url = sup.core_url() + "/coding/sessions/plan";
  req.user_agent = version::user_agent();
  req.headers = {{"Content-Type", "application/json"}};
  req.body = plan_body(request);
  req.timeout = timeout;
  // The local core, as the health probes of the local roles: never through a proxy.
  req.proxy = http::Proxy::none;
  req.redirects = http::Redirects::library_default();
  http::Client client;
  auto got = client.send(req);
  if (!got) return vtr::err(got.error().message);
  if (got->status < 200 || got->status > 299) return vtr::err(plan_refusal(got->status, text::lossy_utf8(got->body)));
  return read_plan(text::lossy_utf8(got->body));
}

}  // namespace vtr::sessions
