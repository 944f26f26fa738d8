#pragma once
// What names the program to the system and to its release channel.
#include <string>

namespace vtr::product {

inline constexpr const char* kProductName = "Quorlin";
inline constexpr const char* kIdentifier = "com.veltrane.app";
inline constexpr const char* kDeepLinkScheme = "quorlin";
inline constexpr const char* kLogTarget = "veltrane_desktop_lib";

// The release manifest endpoint and the updater's public key: build settings; with test hooks
// built in, VELTRANE_TEST_UPDATE_ENDPOINT and VELTRANE_TEST_UPDATE_PUBKEY replace them.
std::string updater_endpoint();
std::string updater_public_key();

}  // namespace vtr::product
