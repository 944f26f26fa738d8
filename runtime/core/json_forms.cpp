#include "runtime/core/json_forms.hpp"

#include "common/json/json.hpp"

namespace vtr::core::json_forms {
namespace {

vtr::json::WriteOptions ascii(vtr::json::WriteOptions o) {
  o.ensure_ascii = true;
  return o;
}

}  // namespace

std::string compact_sorted(const nlohmann::json& v) { return vtr::json::dump(v, vtr::json::compact_sorted()); }
std::string compact_sorted_ascii(const nlohmann::json& v) {
  return vtr::json::dump(v, ascii(vtr::json::compact_sorted()));
}
std::string compact(const nlohmann::ordered_json& v) { return vtr::json::dump(v, vtr::json::compact()); }
std::string compact_ascii(const nlohmann::ordered_json& v) { return vtr::json::dump(v, ascii(vtr::json::compact())); }
std::string spaced_line(const nlohmann::ordered_json& v) {
  vtr::json::WriteOptions o = vtr::json::python_default();  // ", " and ": "
  o.ensure_ascii = false;
  return vtr::json::dump(v, o);
}
std::string indent2_ascii_newline(const nlohmann::ordered_json& v) {
  vtr::json::WriteOptions o = ascii(vtr::json::indent2());
  o.trailing_newline = true;
  return vtr::json::dump(v, o);
}

}  // namespace vtr::core::json_forms
