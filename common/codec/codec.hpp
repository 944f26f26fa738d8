#pragma once
// Byte-to-text codecs. Bytes travel in std::string.
#include <string>
#include <string_view>

#include "common/result/result.hpp"

namespace vtr::codec {

// Standard alphabet ("+" and "/"), always padded with "=".
std::string base64_encode(std::string_view bytes);
// URL-safe alphabet ("-" and "_"); unpadded unless `padded`.
std::string base64url_encode(std::string_view bytes, bool padded = false);

// Strict decoders accept only the canonical text of some byte string: the right padding (always
// "=" padded for the standard alphabet, never padded for url-safe), no white space, and zero bits
// in the unused low bits of the last character.
vtr::Result<std::string> base64_decode_strict(std::string_view text);
vtr::Result<std::string> base64url_decode_strict(std::string_view text);

// Lenient decoders skip ASCII white space, take the padding as optional and ignore stray low bits;
// a character outside the alphabet, "=" before the end, or a lone final character is still refused.
vtr::Result<std::string> base64_decode_lenient(std::string_view text);
vtr::Result<std::string> base64url_decode_lenient(std::string_view text);

std::string hex_lower(std::string_view bytes);
// Either letter case; the length must be even.
vtr::Result<std::string> hex_decode(std::string_view text);

}  // namespace vtr::codec
