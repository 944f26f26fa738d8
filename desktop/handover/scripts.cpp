/*
 * Turns the embedded script templates into the JavaScript that the main window's pages run, and
 * decides which addresses count as the console's or the application's own. The configuration
 * script and the initialization script draw on one set of values, so both hand a page the same
 * payload, and both yield nothing when the console address has no usable web origin. Values enter
 * a template as JSON text, never as raw strings.
 */
#include "desktop/handover/scripts.hpp"

#include <map>

#include <nlohmann/json.hpp>

#include "common/json/json.hpp"
#include "common/url/url.hpp"
#include "desktop/pages/pages.hpp"
#include "platform/webview/app_origin.hpp"

namespace vtr::handover {

namespace {

// The JSON form brings its own quotes and escapes, so a quote or backslash in the text cannot end
// the literal early; templates must therefore not quote the placeholder again.
std::string js_string(const std::string& text) { return json::dump(nlohmann::json(text), json::compact()); }

// One pass over the template, so a value that happens to contain a placeholder's name is
// never expanded again.
std::string fill(const std::string& tmpl, const std::map<std::string, std::string>& values) {
  std::string out;
  std::size_t pos = 0;
  while (pos < tmpl.size()) {
    std::size_t at = tmpl.find("__QUORLIN_", pos);
    if (at == std::string::npos) break;
    out.append(tmpl, pos, at - pos);
    pos = at;
    bool replaced = false;
    // The closing underscores keep the keys apart: __QUORLIN_CONSOLE__ does not match at
    // __QUORLIN_CONSOLE_ORIGIN__, so the map's order does not matter.
    for (const auto& [key, value] : values)
      if (tmpl.compare(at, key.size(), key) == 0) {
        out += value;
        pos = at + key.size();
        replaced = true;
        break;
      }
    // An unknown placeholder stays in the output as it is; copying one character moves the search
    // on, without which the loop would find the same spot forever.
    if (!replaced) out += tmpl[pos++];
  }
  out.append(tmpl, pos, std::string::npos);
  return out;
}

std::map<std::string, std::string> payload_values(const std::string& origin, const std::string& console_url,
                                                  const WindowPayload& payload) {
  return {{"__QUORLIN_PAYLOAD__", payload_json(payload)},
          {"__QUORLIN_GATEWAY__", js_string(payload.gateway_url)},
          {"__QUORLIN_BRIDGE__", js_string(payload.bridge_url)},
          {"__QUORLIN_CONSOLE__", js_string(console_url)},
          {"__QUORLIN_CONSOLE_ORIGIN__", js_string(origin)}};
}

}  // namespace

std::string payload_json(const WindowPayload& p) {
  nlohmann::json j = {{"bridgeToken", p.bridge_token},
                      {"bridgeUrl", p.bridge_url},
                      {"gatewayUrl", p.gateway_url},
                      {"mode", p.mode},
                      {"version", p.version}};
  return json::dump(j, json::compact_sorted());
}

std::optional<std::string> console_origin(const std::string& console_url) {
  auto parsed = url::parse(console_url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return std::nullopt;
  std::string origin = parsed->origin();
  // An origin that serializes as "null" identifies no particular site, so no page could be matched
  // against it.
  if (origin == "null") return std::nullopt;
  return origin;
}

std::optional<std::string> configuration_script(const std::string& console_url, const WindowPayload& payload) {
  auto origin = console_origin(console_url);
  if (!origin) return std::nullopt;
  auto values = payload_values(*origin, console_url, payload);
  nlohmann::json trusted = {*origin, std::string(webview::origin::kCustomOrigin),
                            std::string(webview::origin::kHttpOrigin)};
  // Only the configuration script gets this list, since it also runs on the application's own
  // pages.
  values["__QUORLIN_TRUSTED_ORIGINS__"] = json::dump(trusted, json::compact());
  return fill(pages::script("configure.js"), values);
}

std::optional<std::string> payload_init_script(const std::string& console_url, const WindowPayload& payload) {
  auto origin = console_origin(console_url);
  if (!origin) return std::nullopt;
  return fill(pages::script("payload_init.js"), payload_values(*origin, console_url, payload));
}

std::string splash_error_script(const std::string& message) {
  return fill(pages::script("splash_error.js"), {{"__QUORLIN_TEXT__", js_string("Couldn\u2019t start: " + message)}});
}

std::string page_guard_script() { return pages::script("page_guard.js"); }

bool is_own_page(const std::string& address) {
  auto parsed = url::parse(address);
  if (!parsed) return false;
  // The custom scheme is compared by its parts, and a port rules the address out; other addresses
  // must equal the HTTP form of the origin. The path plays no part.
  if (parsed->scheme == webview::origin::kScheme)
    return parsed->host && *parsed->host == webview::origin::kHost && !parsed->port;
  return parsed->origin() == webview::origin::kHttpOrigin;
}

}  // namespace vtr::handover
