/*
 * Gets Docker Desktop onto this machine and asks it to start. When the application is already
 * there the install goes straight to the start; otherwise it downloads the disk image into the
 * data folder, checks it, copies the application and requests a start, reporting each stage
 * through the progress callback. The download streams through a fixed buffer to disk instead of
 * holding the body in memory. Where a download, check or copy fails, the product page or the disk
 * image is opened for the user, and the error says how to go on by hand.
 */
#include "desktop/workstation/docker_install.hpp"

#include <fcntl.h>

#include <cstdlib>

#include "build/install_settings.hpp"
#include "common/files/files.hpp"
#include "common/http/http.hpp"
#include "common/process/process.hpp"
#include "desktop/supervisor/settings.hpp"
#include "desktop/workstation/docker.hpp"
#include "desktop/workstation/files.hpp"
#include "platform/macos/macos.hpp"
#include "desktop/version/version.hpp"

namespace vtr::workstation::docker {
namespace {

// The environment variable counts only in builds with the test hooks, and there only when it is
// not empty.
std::string setting(const char* test_override, std::string_view built_in) {
#ifdef VELTRANE_TEST_HOOKS
  if (const char* v = std::getenv(test_override); v && *v) return v;
#else
  (void)test_override;
#endif
  return std::string(built_in);
}

// The first field is fixed to true because failures travel as errors and never as a result.
install::InstallResult result(bool already, const fs::path& path, const char* message) {
  return install::InstallResult{true, already, path_text(path), message};
}

// The written total as the page reads it: whole MiB.
std::string downloaded_text(std::uint64_t total) {
  // The division drops the remainder: 157,286,400 bytes read as 150 MB, and anything under
  // 1,048,576 as 0 MB.
  return "Downloading Docker Desktop… " + std::to_string(total / 1'048'576) + " MB";
}

}  // namespace

std::string download_url() { return setting("VELTRANE_TEST_DOCKER_DOWNLOAD_URL", build::kDockerDownloadUrl); }
std::string product_page() { return setting("VELTRANE_TEST_DOCKER_PRODUCT_PAGE", build::kDockerProductPage); }
std::uint64_t download_cap() {
  // The built-in value is empty, which stands for no override and selects kLargest.
  const std::string v = setting("VELTRANE_TEST_DOCKER_DOWNLOAD_CAP", "");
  if (!v.empty()) return std::strtoull(v.c_str(), nullptr, 10);
  return kLargest;
}

fs::path installer_path() { return data_dir() / "installers" / macos::docker_installer_name(); }

// Success means that the start request was accepted, not that the engine answers yet. The marker
// is written at that point, and a failure to write it is ignored.
vtr::Result<install::InstallResult> start_docker() {
  auto app = docker_app_path();
  if (!app) return vtr::err(std::string("Docker Desktop is not installed yet. Click Install Docker, then Start."));
  auto started = macos::start_docker_app(*app);
  if (!started) return vtr::err(started.error());
  if (*started != 0) return vtr::err(std::string("Couldn’t open Docker Desktop."));
  (void)mark_docker_seen();
  return result(true, *app,
                "Docker Desktop is starting. It can take a minute. Local preview works after the whale icon is steady.");
}

vtr::Status download_dmg(const fs::path& destination, const Progress& progress) {
  if (auto made = files::create_private_dirs(destination.parent_path()); !made) return made;

  long status = 0;
  std::optional<std::string> failure;  // of the file, which ends the exchange
  process::Fd file;
  std::string buffer;
  buffer.reserve(kReadSize);
  std::uint64_t total = 0;
  // Progress counts whole buffers, so it sees full reads whatever sizes the peer sends.
  auto write_buffer = [&]() -> bool {
    // Nothing is left for the final flush when the body is an exact multiple of the read size.
    if (buffer.empty()) return true;
    if (auto w = process::write_all(file.get(), buffer); !w) {
      failure = w.error();
      return false;
    }
    total += buffer.size();
    buffer.clear();
    // The total grows by one read size at a time, so the remainder is small just after each
    // interval is crossed. With a read size of 4 and an interval of 16, totals 16 and 32 report
    // while 20, 24 and 28 stay silent.
    if (total % kProgressEvery < kReadSize) progress(downloaded_text(total));
    return true;
  };

  http::Request req;
  req.url = download_url();
  req.user_agent = version::user_agent();
  req.timeout = kDownloadLimit;
  req.redirects = http::Redirects::library_default();
  req.proxy = http::Proxy::environment;
  req.https_only = true;
  req.body_cap = download_cap();
  // Going over the cap fails the exchange instead of leaving a shortened file that looks complete;
  // the too_large case below gives it its message.
  req.cap_mode = http::CapMode::fail;
  req.on_head = [&](const http::Response& head) {
    // The status is stored before it is judged, so the code after the exchange can tell a refusal
    // from no answer at all. The file is opened only for a 2xx status, which keeps an error reply
    // from truncating an earlier download.
    status = head.status;
    if (status < 200 || status > 299) return false;
    auto opened = process::open_cloexec(destination.string(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!opened) {
      failure = opened.error();
      return false;
    }
    file = std::move(*opened);
    return true;
  };
  req.on_chunk = [&](std::string_view chunk) {
    // A chunk may fill the buffer several times or not at all. With a read size of 10, 7 bytes
    // waiting and a chunk of 15, it takes 3 and writes, takes 10 and writes, then keeps 2.
    while (!chunk.empty()) {
      std::size_t take = std::min(chunk.size(), kReadSize - buffer.size());
      buffer.append(chunk.substr(0, take));
      chunk.remove_prefix(take);
      if (buffer.size() == kReadSize && !write_buffer()) return false;
    }
    return true;
  };

  auto sent = http::Client().send(req);
  // A file error comes first, since it is the real cause when a callback stopped the exchange.
  if (failure) return vtr::err(*failure);
  if (!sent) {
    const auto& e = sent.error();
    if (e.kind == http::NetworkErrorKind::too_large) return vtr::err(std::string("Docker download was too large."));
    // A status still at 0 means that no response head arrived.
    if (status == 0) return vtr::err("Could not download Docker Desktop: " + e.message);
    return vtr::err(e.message);
  }
  if (status < 200 || status > 299)
    return vtr::err("Docker download failed (" + http::status_line(static_cast<int>(status)) + ").");
  // Writes the last partial buffer. This must come before the size check, because the total counts
  // written bytes only.
  if (!write_buffer()) return vtr::err(*failure);
  if (total < kSmallest) return vtr::err(std::string("Docker download was too small. Check the internet and try again."));
  return {};
}

vtr::Result<install::InstallResult> install_docker(const webview::App& app, const Progress& progress) {
  if (docker_app_path()) {
    auto started = start_docker();
    if (!started) return vtr::err(started.error());
    return result(true, started->path, "Docker Desktop is already installed. Starting it now.");
  }

  const fs::path installer = installer_path();
  progress("Downloading Docker Desktop…");
  if (auto got = download_dmg(installer, progress); !got) {
    (void)app.open_url(product_page());
    return vtr::err(got.error() +
                    " Opened the Docker download page. Install Docker Desktop, then come back and click Start Docker.");
  }

  progress("Opening the Docker installer…");
  // Only an image that passes the check is installed from; the other two outcomes open it for the
  // user to finish by hand.
  switch (macos::check_docker_installer(installer)) {
    case macos::InstallerCheck::unreadable:
      (void)app.open_path(installer.string());
      return vtr::err(std::string(
          "Downloaded Docker Desktop. Open the DMG, drag Docker to Applications, then click Start Docker."));
    case macos::InstallerCheck::no_app:
      (void)app.open_path(installer.string());
      return vtr::err(
          std::string("The Docker installer did not contain Docker.app. Open the DMG and drag it to Applications."));
    case macos::InstallerCheck::ok:
      break;
  }

  progress("Installing Docker Desktop into Applications…");
  const fs::path target = macos::docker_install_target();
  auto installed = macos::install_docker_app(installer);
  if (!installed) return vtr::err(installed.error());
  // A zero exit code is not enough: the application folder must also exist at the target.
  if (*installed != 0 || !is_folder(target)) {
    (void)app.open_path(installer.string());
    return vtr::err(std::string(
        "Couldn’t copy Docker to Applications. The DMG is open — drag Docker there, then click Start Docker."));
  }

  // The copy has succeeded by now, so neither a failed start nor a failed marker write turns the
  // install into an error.
  progress("Starting Docker Desktop…");
  (void)macos::start_docker_app(target);
  (void)mark_docker_seen();
  return result(false, target,
                "Docker Desktop was installed and a start request was sent. Check its engine status before using it.");
}

}  // namespace vtr::workstation::docker
