#pragma once
// Verification of minisign signatures: Ed25519 over the bytes ("Ed") or over their BLAKE2b-512
// ("ED"), plus the global signature over the signature and its trusted comment.
#include <string>
#include <string_view>

#include "common/result/result.hpp"

namespace vtr::updater::minisign {

struct PublicKey {
  std::string key_id;  // 8 bytes
  std::string key;     // 32 bytes
};

struct Signature {
  std::string algorithm;  // "Ed" or "ED"
  std::string key_id;     // 8 bytes
  std::string signature;  // 64 bytes
  std::string trusted_comment;
  std::string global_signature;  // 64 bytes
};

// The text of a public-key file (a comment line, then the key line), or only its key line.
vtr::Result<PublicKey> parse_public_key(std::string_view file_text);
// The text of a signature file: comment, signature, trusted comment, global signature.
vtr::Result<Signature> parse_signature(std::string_view file_text);

// Settings and manifests carry both files as base64 of their whole text. Every error text
// names "public key" or "signature".
vtr::Status verify(std::string_view public_key_base64, std::string_view signature_base64, std::string_view data);
vtr::Status verify(const PublicKey& key, const Signature& sig, std::string_view data);

}  // namespace vtr::updater::minisign
