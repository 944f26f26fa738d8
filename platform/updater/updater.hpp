#pragma once
// The release channel: reads the release manifest, decides whether it offers this machine a
// newer version, downloads the signed archive and checks its signature.
//
// Manifest: {"version", "notes", "pub_date", "platforms": {"linux-<machine>": {"url", "signature"}}},
// the signature being base64 of a minisign signature file.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/http.hpp"
#include "common/result/result.hpp"

namespace vtr::updater {

// Downloads larger than this are refused: the archive is held in memory before it is verified.
inline constexpr std::uint64_t kMaxArchiveBytes = 1ull << 30;

struct ClientConfig {
  std::string user_agent;
  bool https_only = true;
  std::string ca_file;  // empty: the system's authorities
};

struct Config {
  std::vector<std::string> endpoints;
  std::string public_key;       // base64 of the minisign public-key file
  std::string current_version;  // SemVer
  std::string target;           // platforms key; empty: platform_key()
  ClientConfig client;
  std::chrono::milliseconds timeout{0};  // of the whole manifest request; 0: none
};

struct Update {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string download_url;
  std::string signature;
  std::chrono::milliseconds timeout{0};  // of the whole archive request
  http::Headers headers;
};

// Chunk length and the expected total (Content-Length), per received chunk.
using ChunkReport = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;

// What the update module needs of a channel; tests put stand-ins behind it.
class Channel {
 public:
  virtual ~Channel() = default;
  // Nothing: no update (204, or not newer than the running version). Errors are texts.
  virtual vtr::Result<std::optional<Update>> check() = 0;
  // The archive's bytes, verified against the update's signature.
  virtual vtr::Result<std::string> download_and_verify(const Update& update, const ChunkReport& report) = 0;
  // Puts the downloaded archive in place of `app_folder`; `work_folder` is an empty folder on
  // the same file system to unpack into.
  virtual vtr::Status install(std::string_view archive, const std::string& app_folder,
                              const std::string& work_folder) = 0;
};

enum class BuildError { endpoints, other };

class Updater final : public Channel {
 public:
  static vtr::Result<std::shared_ptr<Updater>, BuildError> build(Config config);

  vtr::Result<std::optional<Update>> check() override;
  vtr::Result<std::string> download_and_verify(const Update& update, const ChunkReport& report) override;
  vtr::Status install(std::string_view archive, const std::string& app_folder, const std::string& work_folder) override;

  vtr::Result<std::string> download(const Update& update, const ChunkReport& report);

 private:
  explicit Updater(Config config) : config_(std::move(config)) {}
  Config config_;
};

// "linux-" and the machine name uname reports ("linux-x86_64").
std::string platform_key();

// SemVer 2.0.0 precedence; a leading "v" is allowed. Nothing for a text that is not SemVer.
struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated identifiers; build metadata is dropped
};
std::optional<SemVer> parse_semver(std::string_view text);
// <0, 0, >0 as a is lower than, equal to or higher than b.
int compare(const SemVer& a, const SemVer& b);

}  // namespace vtr::updater
