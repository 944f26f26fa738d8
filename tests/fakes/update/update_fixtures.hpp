#pragma once
// Fixtures of the update tests, all made at test time: minisign keys and signatures (by the
// minisign tool), gzip tar archives (by libarchive), a release channel over TLS with a test
// CA, and a digest of a folder tree to show that a failed update changed nothing.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fakes/http/fake_server.hpp"
#include "tests/fakes/http/test_ca.hpp"

namespace vtr::fakes {

class MinisignKey {
 public:
  MinisignKey();  // throws std::runtime_error when the tool fails
  ~MinisignKey();
  MinisignKey(const MinisignKey&) = delete;
  MinisignKey& operator=(const MinisignKey&) = delete;

  // Base64 of the whole public-key file.
  const std::string& public_key_base64() const { return public_b64_; }
  // The secret-key file, without a password: what a maker gives the release tool.
  std::string secret_key_file() const { return dir_ + "/key.sec"; }
  // Base64 of the signature file for `data`: prehashed ("ED") unless `legacy` ("Ed").
  std::string sign(std::string_view data, bool legacy = false) const;

 private:
  std::string dir_, public_b64_;
};

struct ArchiveEntry {
  enum class Type { file, dir, symlink, hardlink, fifo };
  std::string name;
  Type type = Type::file;
  std::string content;  // a file's bytes, or a link's target
  int mode = 0644;
};

std::string tar_gz(const std::vector<ArchiveEntry>& entries);
// `entries`, then a file `name` of `size` zero bytes, as one gzip stream of several members, most
// of them one compressed run of zeros repeated: a few megabytes that unpack to gigabytes.
// `size` is a multiple of 64 MiB.
std::string zero_bomb_tar_gz(const std::vector<ArchiveEntry>& entries, const std::string& name, std::uint64_t size);
// A program folder `top` as an update carries it; `marker` goes into its VERSION file.
std::vector<ArchiveEntry> program_folder(const std::string& top, const std::string& marker);

// Every entry below `root`: relative path, type, mode and contents (link targets for links).
std::string tree_digest(const std::filesystem::path& root);

// The release channel on 127.0.0.1 over TLS.
class UpdateServer {
 public:
  UpdateServer();
  FakeHttpServer& http() { return *http_; }
  const TestCa& ca() const { return ca_; }
  std::string endpoint() const { return http_->url("/downloads/latest.json"); }
  std::string url(std::string_view path) const { return http_->url(path); }

  // {"version", "notes", "pub_date", "platforms": {"linux-<machine>": {"url", "signature"}}}
  static nlohmann::json manifest(const std::string& version, const std::string& url, const std::string& signature,
                                 const std::optional<std::string>& notes = std::nullopt);
  void publish(const nlohmann::json& manifest);
  // The archive at `path`, whole.
  void serve(const std::string& path, std::string bytes);

 private:
  TestCa ca_;
  std::unique_ptr<FakeHttpServer> http_;
};

}  // namespace vtr::fakes
