/*
 * Passes one desktop action to a driver after checking its shape, its scope and, for an action
 * that changes something, its admission. invoke() normalises the arguments into one canonical
 * text, and the authorisation, the digest and the driver all work from it, so what was checked is
 * what runs. An effect is authorised, admitted by digest, authorised again and then driven; a read
 * needs one authorisation.
 */
#include "runtime/work_orders/computer_use_gate.hpp"

#include <set>

#include "common/json/json.hpp"
#include "runtime/core/canonical.hpp"
#include "runtime/work_orders/errors.hpp"
#include "runtime/work_orders/gateway.hpp"

namespace vtr::work_orders {

ComputerUseGate::ComputerUseGate(std::string order_id, std::string session_id, Driver driver, Authorize authorize,
                                 AdmitEffect admit_effect)
    : order_id_(std::move(order_id)),
      session_id_(std::move(session_id)),
      driver_(std::move(driver)),
      authorize_(std::move(authorize)),
      admit_effect_(std::move(admit_effect)) {}

nlohmann::json ComputerUseGate::invoke(const std::string& invocation_id, const nlohmann::json& arguments) {
  static const std::set<std::string> reads{"capture", "wait"};
  static const std::set<std::string> effects{"key",       "drag",        "type",         "click",
                                             "scroll",    "focus_app",   "set_value",    "right_click",
                                             "double_click", "middle_click"};
  // The constructor lets both callbacks default to empty; an empty one refuses the action, reads
  // included, rather than standing for permission.
  if (!authorize_ || !admit_effect_) refuse("computer_use_host_gate_missing");
  if (!arguments.is_object() || !valid_order_id(invocation_id) || order_id_.empty() || session_id_.empty())
    invalid("computer_use_request_invalid");
  auto encoded = vtr::json::try_dump(arguments, vtr::json::compact_sorted());
  if (!encoded || encoded->size() > 32768) invalid("computer_use_request_bounds");
  nlohmann::json args = nlohmann::json::parse(*encoded);

  auto text = [&](const char* key) { return args.contains(key) && args[key].is_string() ? args[key].get<std::string>() : ""; };
  std::string action = text("action");
  bool is_read = reads.count(action) > 0, is_effect = effects.count(action) > 0;
  // Wants at least two dotted labels of ASCII letters, digits and hyphens: "com.example" passes,
  // "example" has one label, and "a..b" fails on its empty middle label.
  auto app_ok = [](const std::string& app) {
    int labels = 0;
    std::size_t start = 0;
    for (;;) {
      std::size_t dot = app.find('.', start);
      std::string label = app.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      if (label.empty()) return false;
      for (char c : label)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
      ++labels;
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    return labels >= 2;
  };
  // The presence of one of these keys is enough to reject the request, whatever its value, so
  // arguments cannot pick a process or window or claim an approval.
  bool forbidden = false;
  for (const char* key : {"pid", "window_id", "session_id", "auto_approve", "approval"}) forbidden |= args.contains(key);
  if ((!is_read && !is_effect) || !args.contains("app") || !args["app"].is_string() || !app_ok(text("app")) || forbidden)
    invalid("computer_use_explicit_app_required");

  // A missing key takes the background default, but a key present as null stays null and is
  // refused below.
  nlohmann::json mode = args.contains("delivery_mode") ? args["delivery_mode"] : nlohmann::json("background");
  nlohmann::json front = args.contains("bring_to_front") ? args["bring_to_front"] : nlohmann::json(false);
  nlohmann::json raise = args.contains("raise_window") ? args["raise_window"] : nlohmann::json(false);
  if (mode != "background" || !front.is_boolean() || front.get<bool>() || !raise.is_boolean() || raise.get<bool>())
    refuse("computer_use_foreground_permission_required");
  args["delivery_mode"] = "background";
  args["bring_to_front"] = false;
  args["raise_window"] = false;

  std::string canonical = vtr::json::dump(args, vtr::json::compact_sorted());
  // Parsed anew for each use, so no callback shares a JSON object with the next one.
  auto fresh = [&] { return nlohmann::json::parse(canonical); };
  std::string digest = core::canonical::form_digest(
      nlohmann::json{{"order", order_id_}, {"session", session_id_}, {"invocation", invocation_id}, {"arguments", fresh()}});

  auto authorise = [&] {
    nlohmann::json ok;
    try {
      ok = authorize_(order_id_, session_id_, fresh());
    } catch (...) {
      refuse("computer_use_scope_unavailable");
    }
    if (!ok.is_boolean() || !ok.get<bool>()) refuse("computer_use_scope_denied");
  };
  authorise();
  if (is_effect) {
    nlohmann::json admitted = admit_effect_(order_id_, session_id_, invocation_id, digest);
    if (!admitted.is_boolean() || !admitted.get<bool>()) refuse("computer_use_effect_not_admitted");
    // The scope may be withdrawn while admission is being decided, so it is asked for again just
    // before driving.
    authorise();
  }
  try {
    return driver_(fresh(), session_id_);
  } catch (...) {
    // The driver may have acted before it threw, so a failed effect is uncertain, while a failed
    // read is a plain failure.
    if (is_effect) throw EffectUncertain("computer_use_effect_outcome_uncertain");
    fail("computer_use_observation_failed");
  }
}

}  // namespace vtr::work_orders
