#pragma once
// Shared fixtures of the supervisor tests: temporary folders, checkouts and process contexts.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "desktop/supervisor/settings.hpp"

namespace vtr::supervisor::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vtr-sup-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

inline void write_file(const fs::path& p, const std::string& content, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  fs::permissions(p, perms);
}

inline void write_script(const fs::path& p, const std::string& body) {
  write_file(p, "#!/bin/sh\n" + body, fs::perms::owner_all);
}

// A source checkout: the runtime marker always, the console marker when `full`.
inline void make_checkout(const fs::path& root, bool full, const std::string& dotenv = "") {
  fs::create_directories(root / "packages" / "desktop_runtime");
  if (full) fs::create_directories(root / "apps" / "console");
  if (!dotenv.empty()) write_file(root / ".env", dotenv);
}

// A context rooted at `root` through VELTRANE_REPO_ROOT, with nothing else inherited.
inline ProcessContext context_for(const fs::path& root, std::vector<std::pair<std::string, std::string>> extra = {}) {
  ProcessContext ctx;
  ctx.executable = "/nonexistent/bin/veltrane-desktop";
  ctx.environment = {{"VELTRANE_REPO_ROOT", root.string()}};
  for (auto& kv : extra) ctx.environment.push_back(std::move(kv));
  ctx.home = (root / "home").string();
  return ctx;
}

}  // namespace vtr::supervisor::testing
