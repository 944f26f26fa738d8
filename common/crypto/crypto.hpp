#pragma once
// Hashes, MACs and randomness on OpenSSL. Bytes travel in std::string.
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/result/result.hpp"

namespace vtr::crypto {

// Raw 32-byte digest and its lower-case hex form.
std::string sha256(std::string_view data);
std::string sha256_hex(std::string_view data);

// For input that arrives in pieces (files, downloads).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  void update(std::string_view data);
  // Raw 32 bytes; the object cannot be updated afterwards.
  std::string finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Raw 32-byte MAC and its lower-case hex form.
std::string hmac_sha256(std::string_view key, std::string_view data);
std::string hmac_sha256_hex(std::string_view key, std::string_view data);

// n bytes from the operating system's secure generator; a generator failure is an error.
vtr::Result<std::string> random_bytes(std::size_t n);

// Time depends only on the lengths, never on where the contents differ.
bool constant_time_equal(std::string_view a, std::string_view b);

// Thrown by the UUID makers when the secure generator fails: no id can be made then.
class RandomError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Random (version 4, RFC 4122 variant) UUID: "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" lower case,
// or the same 32 hex digits without hyphens.
std::string uuid_v4();
std::string uuid_v4_hex();

}  // namespace vtr::crypto
