/*
 * Turns bytes into base64 or hex text and back. The public base64 calls only choose an alphabet or
 * its reverse table and a padding rule; one encoder and one decoder do the work. Decoding takes
 * two passes: decode drops white space if allowed, counts "=" and refuses foreign characters, then
 * decode_groups checks length and padding and rebuilds the bytes. The second pass looks characters
 * up without checking them, so it must only be given what the first let through. Bad input comes
 * back as an error result.
 */
#include "common/codec/codec.hpp"

#include <array>
#include <cstdint>

namespace vtr::codec {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using Table = std::array<int8_t, 256>;

// Builds the reverse lookup at compile time: a character's code leads to its 6-bit value, and -1
// marks everything outside the alphabet. The index goes through unsigned char because plain char
// may be signed and could give a negative index.
constexpr Table make_table(const char* alphabet) {
  Table t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr Table kStandardTable = make_table(kStandard);
constexpr Table kUrlSafeTable = make_table(kUrlSafe);

std::string encode(std::string_view bytes, const char* alphabet, bool padded) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Without the step through unsigned char, 0xFF could widen to 0xFFFFFFFF and overwrite the other
  // bytes of its group.
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    out += alphabet[n >> 18 & 63];
    out += alphabet[n >> 12 & 63];
    out += alphabet[n >> 6 & 63];
    out += alphabet[n & 63];
  }
  size_t rest = bytes.size() - i;
  // One byte left over fills two characters, the second ending in four zero bits: 0x41 becomes 16
  // and 16, so "QQ", then "==".
  if (rest == 1) {
    uint32_t n = b(i) << 16;
    out += alphabet[n >> 18 & 63];
    out += alphabet[n >> 12 & 63];
    if (padded) out += "==";
  } else if (rest == 2) {
    uint32_t n = b(i) << 16 | b(i + 1) << 8;
    out += alphabet[n >> 18 & 63];
    out += alphabet[n >> 12 & 63];
    out += alphabet[n >> 6 & 63];
    if (padded) out += '=';
  }
  return out;
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

enum class Padding { required, forbidden, optional };

// `data` holds alphabet characters only; `pad` is how many "=" followed them.
vtr::Result<std::string> decode_groups(std::string_view data, size_t pad, const Table& table,
                                       Padding padding, bool allow_stray_bits) {
  size_t rest = data.size() % 4;
  // A lone leftover character carries 6 bits, too few for a byte.
  if (rest == 1) return vtr::err("invalid base64: truncated input");
  size_t needed = rest == 0 ? 0 : 4 - rest;
  switch (padding) {
    case Padding::required:
      if (pad != needed) return vtr::err("invalid base64: bad padding");
      break;
    case Padding::forbidden:
      if (pad != 0) return vtr::err("invalid base64: bad padding");
      break;
    case Padding::optional:
      if (pad > needed) return vtr::err("invalid base64: bad padding");
      break;
  }
  std::string out;
  out.reserve(data.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : data) {
    // At most 12 bits are pending at this point, so the mask drops only bits that were already
    // written out.
    acc = (acc << 6 | static_cast<uint32_t>(table[static_cast<unsigned char>(c)])) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xFF);
    }
  }
  // Two leftover characters leave 4 unused bits, three leave 2. "QR" ends in 0001, so strict
  // decoding refuses it, while lenient decoding yields "A", the same as for "QQ".
  if (!allow_stray_bits && bits > 0 && (acc & ((1u << bits) - 1)) != 0)
    return vtr::err("invalid base64: non-zero trailing bits");
  return out;
}

vtr::Result<std::string> decode(std::string_view text, const Table& table, Padding padding,
                                bool lenient) {
  std::string data;
  data.reserve(text.size());
  size_t pad = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (lenient && is_ascii_space(c)) continue;
    if (c == '=') {
      ++pad;
      if (pad > 2) return vtr::err("invalid base64: bad padding");
      continue;
    }
    // After the first "=" only more "=" may follow, or white space in lenient mode. The offset
    // counts positions in the original text, skipped white space included.
    if (pad > 0 || table[static_cast<unsigned char>(c)] < 0)
      return vtr::err("invalid base64: unexpected character at offset " + std::to_string(i));
    data += c;
  }
  return decode_groups(data, pad, table, padding, lenient);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandard, true); }

std::string base64url_encode(std::string_view bytes, bool padded) {
  return encode(bytes, kUrlSafe, padded);
}

vtr::Result<std::string> base64_decode_strict(std::string_view text) {
  return decode(text, kStandardTable, Padding::required, false);
}

vtr::Result<std::string> base64url_decode_strict(std::string_view text) {
  return decode(text, kUrlSafeTable, Padding::forbidden, false);
}

vtr::Result<std::string> base64_decode_lenient(std::string_view text) {
  return decode(text, kStandardTable, Padding::optional, true);
}

vtr::Result<std::string> base64url_decode_lenient(std::string_view text) {
  return decode(text, kUrlSafeTable, Padding::optional, true);
}

std::string hex_lower(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

vtr::Result<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return vtr::err("invalid hex: odd length");
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_value(text[i]);
    int lo = hex_value(text[i + 1]);
    // The first bad digit of the pair is the one reported: "4G" names offset 1.
    if (hi < 0 || lo < 0)
      return vtr::err("invalid hex: unexpected character at offset " +
                      std::to_string(hi < 0 ? i : i + 1));
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

}  // namespace vtr::codec
