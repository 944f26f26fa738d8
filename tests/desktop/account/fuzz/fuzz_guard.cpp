// libFuzzer target: a path the relay guard lets through (other than "/auth/session") keeps, once
// a URL parser has resolved it as it is sent, the decoded path the guard judged: under "/api/"
// and never under "/api/auth/".
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/text/text.hpp"
#include "common/url/url.hpp"
#include "desktop/account/relay.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path(reinterpret_cast<const char*>(data), size);
  // A page's path arrives as a JSON string, so it is always UTF-8.
  if (!vtr::text::is_valid_utf8(path)) return 0;
  if (path == "/auth/session" || !vtr::account::allowed_request("GET", path, {})) return 0;
  auto sent = vtr::url::parse(std::string(vtr::account::kPlaceholderOrigin) + path);
  if (!sent) {
    std::fprintf(stderr, "accepted but does not parse: %s\n", path.c_str());
    std::abort();
  }
  const std::string reached = vtr::url::percent_decode(sent->pathname());
  const std::string judged = vtr::url::percent_decode(path.substr(0, path.find('?')));
  if (sent->host != "relay.invalid" || reached != judged || reached.rfind("/api/", 0) != 0 ||
      reached.rfind("/api/auth/", 0) == 0) {
    std::fprintf(stderr, "accepted %s but it reaches %s\n", path.c_str(), reached.c_str());
    std::abort();
  }
  return 0;
}
