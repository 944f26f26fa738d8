// Signatures made by the minisign tool, checked by our verifier.
#include <gtest/gtest.h>

#include "common/codec/codec.hpp"
#include "platform/updater/minisign.hpp"
#include "tests/fakes/update/update_fixtures.hpp"

namespace {

using vtr::fakes::MinisignKey;
namespace minisign = vtr::updater::minisign;

const std::string kData = "the archive's bytes\n";

// Built on first use and kept for the whole run, so the tests share one key pair and a signature
// always belongs to the public key asked for next to it.
MinisignKey& key() {
  static MinisignKey k;
  return k;
}
// A second, separate pair, for a well-formed signature that does not belong to the public key
// under test.
MinisignKey& other_key() {
  static MinisignKey k;
  return k;
}

// The signature file's lines, one replaced, as base64 again.
std::string with_line(const std::string& sig_b64, std::size_t index, const std::string& line) {
  // Dereferenced without a check, so sig_b64 must be valid base64, as the output of sign() is.
  std::string text = *vtr::codec::base64_decode_strict(sig_b64);
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    lines.push_back(text.substr(pos, nl - pos));
    // A final newline ends the loop without adding an empty line: "a\nb\n" gives two lines. A last
    // line without a newline is still taken.
    pos = nl == std::string::npos ? text.size() : nl + 1;
  }
  lines.at(index) = line;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return vtr::codec::base64_encode(out);
}

// 152 characters are 38 base64 groups of four, which hold at most 114 bytes.
TEST(Minisign, PublicKeySettingIsBase64OfTheKeyFile) { EXPECT_EQ(key().public_key_base64().size(), 152u); }

TEST(Minisign, AcceptsBothAlgorithmsOverTheSignedBytes) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "Ed" : "ED");
    auto sig = key().sign(kData, legacy);
    EXPECT_TRUE(minisign::verify(key().public_key_base64(), sig, kData).ok());
    // The same signature over one more byte must fail, so acceptance above depends on the data and
    // not just on the signature's form.
    auto other = minisign::verify(key().public_key_base64(), sig, kData + "x");
    ASSERT_FALSE(other.ok());
    EXPECT_NE(other.error().find("signature"), std::string::npos) << other.error();
  }
}

// The trusted comment is the third line, index 2. Its case leaves the signature over the data
// intact, so only the second signature, which covers the comment, can expose the change.
TEST(Minisign, RefusalsNameTheSignatureOrThePublicKey) {
  const std::string sig = key().sign(kData);
  const std::string pk = key().public_key_base64();
  struct Case {
    const char* name;
    std::string key, sig;
  } cases[] = {
      {"another key's signature", pk, other_key().sign(kData)},
      {"trusted comment changed", pk, with_line(sig, 2, "trusted comment: forged")},
      {"signature not base64", pk, "%%%"},
      {"signature file cut short", pk, vtr::codec::base64_encode("untrusted comment: x\nRUQ=\n")},
      {"key not base64", "%%%", sig},
      {"key of the wrong size", vtr::codec::base64_encode("untrusted comment: k\nRWQ=\n"), sig},
      {"empty key", "", sig},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = minisign::verify(c.key, c.sig, kData);
    ASSERT_FALSE(r.ok());
    const std::string& e = r.error();
    // Either word will do, so the test does not fix whether the key or the signature is looked at
    // first.
    EXPECT_TRUE(e.find("signature") != std::string::npos || e.find("public key") != std::string::npos) << e;
  }
}

}  // namespace
