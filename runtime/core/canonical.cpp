/*
 * Fixes the two JSON texts that get hashed: digest and form_digest agree on pure ASCII values and
 * differ on others, so a stored digest must be compared with one made by the same function.
 */
#include "runtime/core/canonical.hpp"

#include "runtime/core/json_forms.hpp"
#include "common/crypto/crypto.hpp"

namespace vtr::core::canonical {

std::string canonical_json(const nlohmann::json& value) { return json_forms::compact_sorted(value); }
std::string digest_form(const nlohmann::json& value) { return json_forms::compact_sorted_ascii(value); }
std::string sha256_hex(std::string_view data) { return vtr::crypto::sha256_hex(data); }
std::string digest(const nlohmann::json& value) { return sha256_hex(canonical_json(value)); }
std::string form_digest(const nlohmann::json& value) { return sha256_hex(digest_form(value)); }

}  // namespace vtr::core::canonical
