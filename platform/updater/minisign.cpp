/*
 * Parses minisign key and signature texts and checks data against them with libsodium. The base64
 * overload of verify undoes the outer encoding, parses the key and then the signature, and hands
 * both to the overload that does the cryptography. That one checks the key id, the signature over
 * the data or its hash, and last the global signature, stopping at the first failure. The raw
 * pointers given to libsodium depend on the field sizes that the parsers enforce.
 */
#include "platform/updater/minisign.hpp"

#include <sodium.h>

#include <vector>

#include "common/codec/codec.hpp"
#include "common/text/text.hpp"

namespace vtr::updater::minisign {
namespace {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// sodium_init returns 1 when the library was already set up, so only a negative result is a
// failure. The static keeps the first result for later calls.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Splits at \n, drops a \r before it and removes blank lines at the end, so that a trailing
// newline does not upset the four-line count in parse_signature.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!out.empty() && text::trim_ascii(out.back()).empty()) out.pop_back();
  return out;
}

vtr::Result<std::string> outer_text(std::string_view base64, std::string_view what) {
  auto decoded = codec::base64_decode_lenient(text::trim_ascii(base64));
  if (!decoded) return vtr::err(std::string(what) + " is not valid base64");
  return std::move(*decoded);
}

}  // namespace

vtr::Result<PublicKey> parse_public_key(std::string_view file_text) {
  auto lines = lines_of(file_text);
  if (lines.empty()) return vtr::err("the public key is empty");
  auto decoded = codec::base64_decode_strict(text::trim_ascii(lines.back()));
  if (!decoded || decoded->size() != 42) return vtr::err("the public key is not a minisign public key");
  if (decoded->compare(0, 2, "Ed") != 0) return vtr::err("the public key's algorithm is not supported");
  return PublicKey{decoded->substr(2, 8), decoded->substr(10, 32)};
}

vtr::Result<Signature> parse_signature(std::string_view file_text) {
  auto lines = lines_of(file_text);
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(kTrustedPrefix))
    return vtr::err("the signature is not a minisign signature file");
  auto sig = codec::base64_decode_strict(text::trim_ascii(lines[1]));
  // The 74 bytes are 2 of algorithm, 8 of key id and 64 of signature.
  if (!sig || sig->size() != 74) return vtr::err("the signature line is malformed");
  Signature out;
  out.algorithm = sig->substr(0, 2);
  if (out.algorithm != "Ed" && out.algorithm != "ED") return vtr::err("the signature algorithm is not supported");
  out.key_id = sig->substr(2, 8);
  out.signature = sig->substr(10, 64);
  // Kept untrimmed, because the global signature covers these exact bytes and trimming would make
  // it fail.
  out.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  auto global = codec::base64_decode_strict(text::trim_ascii(lines[3]));
  if (!global || global->size() != 64) return vtr::err("the global signature line is malformed");
  out.global_signature = std::move(*global);
  return out;
}

vtr::Status verify(const PublicKey& key, const Signature& sig, std::string_view data) {
  if (!sodium_ready()) return vtr::err("signature verification is unavailable");
  // Compared first so that a signature from another key gets its own message. The id is shown with
  // its bytes reversed: 01 02 03 04 05 06 07 08 reads as 0807060504030201.
  if (sig.key_id != key.key_id)
    return vtr::err("the signature was made with a different key than the public key " +
                    codec::hex_lower(std::string(key.key_id.rbegin(), key.key_id.rend())));
  const auto* pk = reinterpret_cast<const unsigned char*>(key.key.data());
  std::string message;
  if (sig.algorithm == "ED") {
    // The longest output, 64 bytes, is the digest size that "ED" signs; a shorter one would never
    // verify.
    message.resize(crypto_generichash_BYTES_MAX);
    crypto_generichash(reinterpret_cast<unsigned char*>(message.data()), message.size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
  } else {
    message.assign(data);
  }
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.signature.data()),
                                  reinterpret_cast<const unsigned char*>(message.data()), message.size(), pk) != 0)
    return vtr::err("signature verification failed");
  // The signature bytes come first, then the comment without its prefix, which ties the comment to
  // this one signature.
  std::string global = sig.signature + sig.trusted_comment;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.global_signature.data()),
                                  reinterpret_cast<const unsigned char*>(global.data()), global.size(), pk) != 0)
    return vtr::err("the trusted comment's signature verification failed");
  return {};
}

vtr::Status verify(std::string_view public_key_base64, std::string_view signature_base64, std::string_view data) {
  auto key_text = outer_text(public_key_base64, "the public key");
  if (!key_text) return vtr::err(key_text.error());
  auto key = parse_public_key(*key_text);
  if (!key) return vtr::err(key.error());
  auto sig_text = outer_text(signature_base64, "the signature");
  if (!sig_text) return vtr::err(sig_text.error());
  auto sig = parse_signature(*sig_text);
  if (!sig) return vtr::err(sig.error());
  return verify(*key, *sig, data);
}

}  // namespace vtr::updater::minisign
