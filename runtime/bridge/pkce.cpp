#include "runtime/bridge/pkce.hpp"

#include "common/codec/codec.hpp"
#include "common/crypto/crypto.hpp"

#include <stdexcept>

namespace vtr::bridge::pkce {
namespace {

// Form encoding as query strings are usually built: unreserved characters kept, blank as "+".
std::string form_quote(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool keep = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
                c == '.' || c == '-' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += {'%', hex[c >> 4], hex[c & 15]};
    }
  }
  return out;
}

}  // namespace

std::string new_verifier() {
  auto bytes = vtr::crypto::random_bytes(64);
  if (!bytes) throw std::runtime_error(bytes.error());
  return vtr::codec::base64url_encode(*bytes);
}

std::string challenge(std::string_view verifier) { return vtr::codec::base64url_encode(vtr::crypto::sha256(verifier)); }

std::string authorize_url(std::string_view gateway_origin, std::string_view code_challenge,
                          std::string_view device_name) {
  std::string_view origin = gateway_origin;
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  return std::string(origin) + "/auth/device/approve?code_challenge=" + form_quote(code_challenge) +
         "&code_challenge_method=S256&device_name=" + form_quote(device_name);
}

nlohmann::ordered_json token_body(std::string_view verifier, std::string_view code) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["code"] = std::string(code);
  body["code_verifier"] = std::string(verifier);
  return body;
}

}  // namespace vtr::bridge::pkce
