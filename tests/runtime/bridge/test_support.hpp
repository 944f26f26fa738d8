#pragma once
// Environment and folder fixtures for the bridge's tests.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bridge_test {

// Every variable the bridge reads is unset at the start and put back at the end.
class ScopedEnv {
 public:
  ScopedEnv() {
    for (const char* name : kNames) {
      const char* v = std::getenv(name);
      if (v) saved_[name] = v;
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (const char* name : kNames) {
      auto it = saved_.find(name);
      if (it == saved_.end()) {
        ::unsetenv(name);
      } else {
        ::setenv(name, it->second.c_str(), 1);
      }
    }
  }
  void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
  void unset(const char* name) { ::unsetenv(name); }

  static constexpr const char* kNames[] = {
      "VELTRANE_DATA_DIR", "QUORLIN_MODE",      "VELTRANE_HOSTED",     "APP_ENV",
      "VELTRANE_PUBLIC_URL", "GATEWAY_URL",     "BRIDGE_PORT",         "BRIDGE_TOKEN",
      "QUORLIN_VERSION",   "BRIDGE_AUTH_OWNER", "BRIDGE_NATIVE_TOKEN", "VELTRANE_APP_VERSION",
      "HOME",              "XDG_DATA_HOME"};

 private:
  std::map<std::string, std::string> saved_;
};

// A fresh folder under the system's temporary folder, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vtr-bridge-XXXXXX").string();
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    path_ = ::mkdtemp(buf.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace bridge_test
