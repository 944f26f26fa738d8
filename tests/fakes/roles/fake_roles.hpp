#pragma once
// Test side of the fake role program: where it is, its script, what it recorded.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vtr::fakes {

std::string fake_role_bin();

// Script of `role` for children started with this data folder (see fake_role.cpp).
void write_role_script(const std::filesystem::path& data_dir, const std::string& role,
                       const nlohmann::json& script);

struct RoleRecord {
  std::string role;
  int pid = 0, pgid = 0, sid = 0, grandchild = 0;
  std::vector<std::string> argv;
  std::vector<std::pair<std::string, std::string>> env;  // in the child's order
};

// Records of `role` in the data folder, oldest first by file time.
std::vector<RoleRecord> role_records(const std::filesystem::path& data_dir, const std::string& role);
// The pid of the newest child of `role` once one has written its record; 0 when none has
// within `limit`.
int wait_newest_role_pid(const std::filesystem::path& data_dir, const std::string& role,
                         std::chrono::milliseconds limit);
// The record of one child, waiting up to two seconds for it to appear.
std::optional<RoleRecord> wait_role_record(const std::filesystem::path& data_dir, const std::string& role,
                                           int pid);

}  // namespace vtr::fakes
