// libFuzzer target: any bytes as an order document and as a refused bridge reply. No crash; an
// accepted order's console form passes the same check again and writes the same bytes; a
// refusal's code is a code a bridge may give or the fallback.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/json/json.hpp"
#include "desktop/account/device_order.hpp"

namespace {

namespace order = vtr::account::device_order;
using Json = nlohmann::json;

void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

bool bridge_code(const std::string& code) {
  if (code.size() > 80) return false;
  for (unsigned char c : code)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return code.rfind("native_", 0) == 0 || code.rfind("device_", 0) == 0 || code.rfind("authenticated_device_", 0) == 0;
}

// The identity the document claims, so that random documents reach the later checks.
std::string claimed(const Json& doc, const char* key) {
  return doc.is_object() && doc.contains(key) && doc[key].is_string() ? doc[key].get<std::string>() : "x";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  const std::string code = order::native_order_error(bytes);
  if (code != order::kRequestRejected && !bridge_code(code)) fail("not a bridge code", code);

  vtr::json::ParseOptions read;
  read.wide_integers_as_float = true;
  auto doc = vtr::json::parse(bytes, read);
  if (!doc) return 0;
  const std::string venture = claimed(*doc, "venture_id"), id = claimed(*doc, "id"), device = claimed(*doc, "device_id");
  auto first = order::validate_review(*doc, venture, id, device);
  if (!first) return 0;
  const std::string form = vtr::json::dump(order::to_json(*first), vtr::json::compact());
  auto again_doc = vtr::json::parse(form, read);
  if (!again_doc) fail("console form does not parse", form);
  auto again = order::validate_review(*again_doc, venture, id, device);
  if (!again) fail("console form refused", again.error());
  const std::string second = vtr::json::dump(order::to_json(*again), vtr::json::compact());
  if (second != form) fail("console form changed", form + " / " + second);
  return 0;
}
