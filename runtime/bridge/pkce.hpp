#pragma once
// PKCE helpers (S256) of the bridge's own browser sign-in.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vtr::bridge::pkce {

// 64 random bytes, URL-safe base64 without padding: 86 characters.
std::string new_verifier();
// URL-safe base64 without padding of SHA-256 over the verifier: 43 characters.
std::string challenge(std::string_view verifier);
std::string authorize_url(std::string_view gateway_origin, std::string_view code_challenge,
                          std::string_view device_name = "Quorlin Desktop");
nlohmann::ordered_json token_body(std::string_view verifier, std::string_view code);

}  // namespace vtr::bridge::pkce
