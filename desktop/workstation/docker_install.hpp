#pragma once
// Starting Docker Desktop, and downloading and installing it from the vendor's installer.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "common/result/result.hpp"
#include "desktop/workstation/install.hpp"
#include "platform/webview/app.hpp"

namespace vtr::workstation::docker {

namespace fs = std::filesystem;

using Progress = std::function<void(const std::string&)>;

inline constexpr std::size_t kReadSize = 65536;
inline constexpr std::uint64_t kProgressEvery = 52'428'800;  // 50 MiB
inline constexpr std::uint64_t kSmallest = 1'000'000;
inline constexpr std::uint64_t kLargest = 2ull << 30;  // 2 GiB
inline constexpr std::chrono::seconds kDownloadLimit{600};

// Build settings; with test hooks built in, VELTRANE_TEST_DOCKER_DOWNLOAD_URL,
// VELTRANE_TEST_DOCKER_PRODUCT_PAGE and VELTRANE_TEST_DOCKER_DOWNLOAD_CAP replace them.
std::string download_url();
std::string product_page();
std::uint64_t download_cap();

fs::path installer_path();  // installers/<the platform's installer name> in the data folder

vtr::Result<install::InstallResult> start_docker();

// Streams the installer into `destination` (https only, redirects followed) and reports every
// 50 MiB written.
vtr::Status download_dmg(const fs::path& destination, const Progress& progress);

// The application found is started; otherwise it is downloaded, installed and started. The
// product page, or the downloaded installer, is opened for the user when a step fails.
vtr::Result<install::InstallResult> install_docker(const webview::App& app, const Progress& progress);

}  // namespace vtr::workstation::docker
