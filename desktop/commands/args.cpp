/*
 * Checks the arguments of a page call against the command's declared list and keeps the ones that
 * pass. read_args() walks the declared arguments, asks type_problem() about each value and stops
 * at the first fault, so an Args it returns holds checked values only. The readers on Args then
 * rely on that check and fall back to an empty or zero value when nothing fits.
 */
#include "desktop/commands/args.hpp"

#include "common/json/json.hpp"
#include "platform/webview/app.hpp"

namespace vtr::commands {
namespace {

using Json = nlohmann::json;


const char* expected(ArgType t) {
  switch (t) {
    case ArgType::string: return "a string";
    case ArgType::boolean: return "a boolean";
    case ArgType::any: return "any value";
    case ArgType::string_map: return "a map of strings";
    case ArgType::object: return "a map";
    case ArgType::u16: return "an integer from 0 to 65535";
  }
  return "a value";
}

std::string wrong_type(const Json& v, ArgType t) { return "invalid type: " + vtr::json::describe_value(v) + ", expected " + expected(t); }

}  // namespace

// The pointer leads into this object's own map, so it is good only while the Args lives.
const Json* Args::get(const std::string& key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &*it;
}

std::string Args::string(const std::string& key) const { return optional_string(key).value_or(std::string()); }

// A value of another type reads the same as an absent one.
std::optional<std::string> Args::optional_string(const std::string& key) const {
  const Json* v = get(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> Args::optional_bool(const std::string& key) const {
  const Json* v = get(key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

bool Args::boolean(const std::string& key) const { return optional_bool(key).value_or(false); }

// Does no range check of its own: type_problem() has limited a `u16` to 65535. An unchecked 70000
// would be cut to 4464 by the conversion.
std::uint16_t Args::port(const std::string& key) const {
  const Json* v = get(key);
  if (!v || !v->is_number_integer()) return 0;
  return v->get<std::uint16_t>();
}

std::optional<std::string> type_problem(ArgType type, const Json& v) {
  switch (type) {
    case ArgType::any: return std::nullopt;
    case ArgType::string:
      if (v.is_string()) return std::nullopt;
      break;
    case ArgType::boolean:
      if (v.is_boolean()) return std::nullopt;
      break;
    case ArgType::object:
      if (v.is_object()) return std::nullopt;
      break;
    // An empty map fits. Otherwise the first value that is not a string is reported with its key
    // in quotes: {"a":"x","b":3} is refused at key "b".
    case ArgType::string_map:
      if (!v.is_object()) break;
      for (const auto& [k, item] : v.items())
        if (!item.is_string()) return wrong_type(item, ArgType::string) + " at key " + Json(k).dump();
      return std::nullopt;
    case ArgType::u16:
      // The JSON library keeps parsed non-negative integers as unsigned, so 70000 is refused here,
      // while -1 goes to the signed branch below. A fraction such as 80.5 matches neither and is a
      // wrong type.
      if (v.is_number_unsigned()) {
        if (v.get<std::uint64_t>() <= 65535) return std::nullopt;
        return "invalid value: " + vtr::json::describe_value(v) + ", expected " + expected(type);
      }
      if (v.is_number_integer()) {
        auto n = v.get<std::int64_t>();
        if (n >= 0 && n <= 65535) return std::nullopt;
        return "invalid value: " + vtr::json::describe_value(v) + ", expected " + expected(type);
      }
      break;
  }
  return wrong_type(v, type);
}

vtr::Result<Args> read_args(const CommandSpec& spec, const Json& args) {
  static const Json empty = Json::object();
  // Arguments that are not an object count as none given, so a command without required arguments
  // still runs.
  const Json& given = args.is_object() ? args : empty;
  Args out;
  for (const auto& a : spec.args) {
    auto it = given.find(a.key);
    if (it == given.end()) {
      if (a.optional) continue;
      return vtr::err(webview::invalid_args(spec.name, a.key, webview::missing_key_reason(spec.name, a.key)));
    }
    // Null stands for absent only when the argument is optional. A required one goes on to the
    // type check, where null fits `any` alone.
    if (it->is_null() && a.optional) continue;
    if (auto problem = type_problem(a.type, *it))
      return vtr::err(webview::invalid_args(spec.name, a.key, *problem));
    // Only declared keys are copied; extra keys from the page are ignored without an error.
    out.values_[a.key] = *it;
  }
  return out;
}

}  // namespace vtr::commands
