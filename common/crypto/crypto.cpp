/*
 * Wraps OpenSSL's hashing, HMAC, random bytes and comparison, and builds UUIDs on top of them. The
 * one-shot sha256 runs through the incremental Sha256 class, and the hex forms pass the raw bytes
 * to the codec. Failures take two routes: random_bytes returns an error result, while digest and
 * UUID failures throw. OpenSSL's error queue is read and emptied whenever an error text is made.
 */
#include "common/crypto/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "common/codec/codec.hpp"

namespace vtr::crypto {
namespace {

std::string openssl_error(const char* what) {
  // Takes the oldest queued error; the rest is cleared below so that a later failure does not
  // report a stale cause.
  unsigned long code = ERR_get_error();
  std::string text = what;
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return text;
}

// Digest failures only happen when memory runs out or the library is broken.
[[noreturn]] void fail(const char* what) { throw std::runtime_error(openssl_error(what)); }

std::string random_uuid_bytes() {
  auto bytes = random_bytes(16);
  if (!bytes) throw RandomError(bytes.error());
  std::string b = std::move(bytes).value();
  // The high four bits become 4, the version: 0xAB turns into 0x4B. In byte 8 the top two bits
  // become 10, the variant: 0xFF turns into 0xBF.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
  return b;
}

}  // namespace

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

// If set-up throws, the already built state_ member still frees the context.
Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1)
    fail("sha256 init failed");
}

// Defaulted here rather than in the header because unique_ptr needs the complete State to delete
// it.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view data) {
  // A null state_ marks an object that has finished or been moved from; both are refused.
  if (!state_) throw std::logic_error("sha256 update after finish");
  if (EVP_DigestUpdate(state_->ctx, data.data(), data.size()) != 1) fail("sha256 update failed");
}

std::string Sha256::finish() {
  if (!state_) throw std::logic_error("sha256 finished twice");
  std::string out(32, '\0');
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(state_->ctx, reinterpret_cast<unsigned char*>(out.data()), &len) != 1)
    fail("sha256 final failed");
  state_.reset();
  return out;
}

std::string sha256(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.finish();
}

std::string sha256_hex(std::string_view data) { return codec::hex_lower(sha256(data)); }

std::string hmac_sha256(std::string_view key, std::string_view data) {
  // HMAC takes the key length as an int, so a longer key would be cut by the cast.
  if (key.size() > INT_MAX) throw std::length_error("hmac key too long");
  std::string out(32, '\0');
  unsigned int len = 0;
  // A null data pointer with length 0 is refused by some versions; point at something valid.
  static const unsigned char empty = 0;
  const unsigned char* d =
      data.empty() ? &empty : reinterpret_cast<const unsigned char*>(data.data());
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), d, data.size(),
           reinterpret_cast<unsigned char*>(out.data()), &len) == nullptr)
    fail("hmac-sha256 failed");
  return out;
}

std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
  return codec::hex_lower(hmac_sha256(key, data));
}

vtr::Result<std::string> random_bytes(std::size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    // RAND_bytes takes an int count, so a larger request is filled in several chunks. For n = 0
    // the loop does not run and the result is an empty string.
    int chunk = static_cast<int>(std::min<size_t>(n - done, INT_MAX));
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), chunk) != 1) {
      // Wipes the random bytes gathered so far before the buffer is released.
      OPENSSL_cleanse(out.data(), out.size());
      return vtr::err(openssl_error("secure random generator failed"));
    }
    done += static_cast<size_t>(chunk);
  }
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // Lengths are not hidden: a mismatch returns at once, and only equal lengths reach the
  // constant-time comparison.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string uuid_v4_hex() { return codec::hex_lower(random_uuid_bytes()); }

std::string uuid_v4() {
  std::string hex = uuid_v4_hex();
  // Cuts 32 digits into 8-4-4-4-12. Byte 6 starts at digit 12, so the version leads the third
  // group, and byte 8 at digit 16 leads the fourth.
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' +
         hex.substr(16, 4) + '-' + hex.substr(20);
}

}  // namespace vtr::crypto
