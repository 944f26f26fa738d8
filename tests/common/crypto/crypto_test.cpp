/*
 * Checks hashing, HMAC, random bytes, constant-time comparison and UUIDs. The deterministic
 * functions are compared with fixed digests, in hex and, for one-shot SHA-256, as raw bytes
 * through the codec's hex decoder. The random ones can only be judged by length, shape and the
 * absence of repeats.
 */
#include "common/crypto/crypto.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "common/codec/codec.hpp"

namespace {

using namespace vtr::crypto;

TEST(Sha256, KnownDigests) {
  struct Case {
    std::string input, hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string("\0", 1), "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(sha256_hex(c.input), c.hex);
    EXPECT_EQ(sha256(c.input), vtr::codec::hex_decode(c.hex).value());
  }
}

TEST(Sha256, PiecesGiveTheSameDigestAsOneShot) {
  Sha256 h;
  std::string chunk(1000, 'a');
  // A million 'a' in all. 1000 is 15 blocks of 64 plus 40 bytes, so updates leave partial blocks
  // that must carry over into the next call.
  for (int i = 0; i < 1000; ++i) h.update(chunk);
  EXPECT_EQ(vtr::codec::hex_lower(h.finish()),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // finish() ends the object's use; a later update must throw rather than go on from a spent
  // state.
  EXPECT_THROW(h.update("x"), std::logic_error);
}

TEST(HmacSha256, Rfc4231Cases) {
  struct Case {
    std::string key, data, hex;
  };
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // A key longer than the block size is hashed first.
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(hmac_sha256_hex(c.key, c.data), c.hex);
    EXPECT_EQ(hmac_sha256(c.key, c.data).size(), 32u);
  }
  // Empty key and message are valid inputs, not errors.
  EXPECT_EQ(hmac_sha256_hex("", ""),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(RandomBytes, GivesTheAskedLengthAndFreshBytes) {
  // Zero is a valid length and gives an empty string, not an error.
  for (size_t n : {0u, 1u, 32u, 1000u}) EXPECT_EQ(random_bytes(n).value().size(), n);
  // Two honest 32-byte draws coincide with a chance of 1 in 2^256, so equality means the source
  // repeats.
  EXPECT_NE(random_bytes(32).value(), random_bytes(32).value());
}

TEST(ConstantTimeEqual, ComparesContentAndLength) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},          {"token", "token", true}, {"token", "tokem", false},
      {"token", "token2", false}, {"", "x", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(constant_time_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    // Swapping the arguments covers the shorter string on either side.
    EXPECT_EQ(constant_time_equal(c.b, c.a), c.equal);
  }
}

TEST(Uuid, VersionFourShapesAndUniqueness) {
  // The fixed 4 is the version digit, and [89ab] is the digit whose top two bits are the variant,
  // binary 10.
  const std::regex hyphenated("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::regex hex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string a = uuid_v4();
    std::string b = uuid_v4_hex();
    ASSERT_TRUE(std::regex_match(a, hyphenated)) << a;
    ASSERT_TRUE(std::regex_match(b, hex)) << b;
    seen.insert(a);
    seen.insert(b);
  }
  // 200 rounds add two texts each. The hyphenated and plain forms differ in length, so a shortfall
  // means a repeat within one form.
  EXPECT_EQ(seen.size(), 400u);
}

}  // namespace
