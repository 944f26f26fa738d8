/*
 * Supplies the updater's build settings through one helper, which lets test builds replace them
 * from the environment.
 */
#include "desktop/product/product.hpp"

#include <cstdlib>

namespace vtr::product {
namespace {

std::string build_setting(const char* test_override, const char* built_in) {
#ifdef VELTRANE_TEST_HOOKS
  // An empty variable counts as unset, leaving the built-in value.
  if (const char* v = std::getenv(test_override); v && *v) return v;
#else
  (void)test_override;
#endif
  return built_in;
}

}  // namespace

std::string updater_endpoint() { return build_setting("VELTRANE_TEST_UPDATE_ENDPOINT", VTR_BUILD_UPDATE_ENDPOINT); }
std::string updater_public_key() { return build_setting("VELTRANE_TEST_UPDATE_PUBKEY", VTR_BUILD_UPDATE_PUBKEY); }

}  // namespace vtr::product
