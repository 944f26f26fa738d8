// libFuzzer target: whatever parses must serialise to a text that parses back to the same
// serialisation, with or without a base, the encoders must round-trip, and the host parser's
// ASCII shortcut must answer as the full UTS #46 path does.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/url/internal.hpp"
#include "common/url/url.hpp"

namespace {

namespace url = vtr::url;

// The input is not NUL-terminated, so its length is passed as the precision; printing still stops
// at the first NUL byte in it. The abort is what makes libFuzzer record the input as a crash.
[[noreturn]] void fail(const char* what, std::string_view input, const std::string& a, const std::string& b) {
  std::fprintf(stderr, "%s\n  input: %.*s\n  first: %s\n  again: %s\n", what, static_cast<int>(input.size()),
               input.data(), a.c_str(), b.c_str());
  std::abort();
}

void check_idempotent(std::string_view input, const url::Url* base) {
  auto first = url::parse(input, base);
  // A refused input is no finding; only accepted ones have a serialisation to check.
  if (!first) return;
  (void)first->origin();
  (void)first->port_or_default();
  for (const std::string& text : {first->href(), first->href_without_fragment()}) {
    // Parsed without the base, since a serialised URL must be absolute and stand on its own.
    auto again = url::parse(text);
    if (!again) fail("serialisation does not parse", input, text, again.error());
    if (again->href() != text) fail("serialisation is not idempotent", input, text, again->href());
  }
}

// The index must be 0 to 3, matching the loop in the fuzz target. The bases are parsed once, on
// the first call, and cover a URL with all its parts, a file URL with a drive letter, and another
// scheme with a host and with an opaque path.
const url::Url& base_for(int i) {
  static const url::Url bases[] = {
      *url::parse("https://u:p@gateway.quorlin.invalid:8443/a/b/c?q#f"),
      *url::parse("file:///C:/dir/file"),
      *url::parse("sc://host/a/b"),
      *url::parse("sc:opaque?q"),
  };
  return bases[i];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  check_idempotent(input, nullptr);
  for (int i = 0; i < 4; ++i) check_idempotent(input, &base_for(i));

  auto pairs = url::form_parse(input);
  auto serialised = url::form_serialize(pairs);
  // Pairs are compared, not texts, because several texts give the same pairs: `a&&b` is written
  // back as `a=&b=`.
  if (url::form_parse(serialised) != pairs) fail("form pairs do not round-trip", input, serialised, "");
  auto segment = url::percent_encode(input, url::EncodeSet::path_segment);
  if (url::percent_decode(segment) != input) fail("path segment does not decode back", input, segment, "");

  auto quick = url::detail::domain_to_ascii(input);
  auto full = url::detail::domain_to_ascii_uts46(input);
  // Two empty optionals compare equal, so both paths refusing a name counts as agreement.
  if (quick != full) {
    fail("domain to ASCII differs from UTS #46", input, quick.value_or("(failure)"), full.value_or("(failure)"));
  }
  return 0;
}
