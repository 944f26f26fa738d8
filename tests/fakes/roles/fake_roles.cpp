/*
 * Writes the script a fake role child reads at its start, and reads back the JSON record each
 * child leaves in the data folder. The two sides share only file names: fake-role-R.json is the
 * script and fake-role-R-PID.json the record. A script therefore has to be written before the
 * child is started, and the wait functions poll because the record appears some time after the
 * spawn.
 */
#include "tests/fakes/roles/fake_roles.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/support.hpp"

namespace vtr::fakes {

namespace fs = std::filesystem;

std::string fake_role_bin() { return VTR_FAKE_ROLE_BIN; }

void write_role_script(const fs::path& data_dir, const std::string& role, const nlohmann::json& script) {
  std::ofstream(data_dir / ("fake-role-" + role + ".json")) << script.dump();
}

namespace {

// Parsing runs without exceptions, so a missing, empty or incomplete file gives nullopt and the
// callers can skip it or try again.
std::optional<RoleRecord> parse(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream buf;
  buf << in.rdbuf();
  auto j = nlohmann::json::parse(buf.str(), nullptr, false);
  if (!j.is_object()) return std::nullopt;
  RoleRecord r;
  r.role = j.value("role", "");
  r.pid = j.value("pid", 0);
  r.pgid = j.value("pgid", 0);
  r.sid = j.value("sid", 0);
  r.grandchild = j.value("grandchild", 0);
  r.argv = j.value("argv", std::vector<std::string>{});
  for (const auto& kv : j.value("env", nlohmann::json::array()))
    r.env.emplace_back(kv.at(0).get<std::string>(), kv.at(1).get<std::string>());
  return r;
}

}  // namespace

std::vector<RoleRecord> role_records(const fs::path& data_dir, const std::string& role) {
  std::vector<std::pair<fs::file_time_type, fs::path>> files;
  const std::string prefix = "fake-role-" + role + "-";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data_dir, ec)) {
    const std::string name = e.path().filename().string();
    // The dash that ends the prefix keeps the script itself out, and the extension keeps out the
    // .log and .jsonl files.
    if (name.rfind(prefix, 0) == 0 && e.path().extension() == ".json")
      files.emplace_back(fs::last_write_time(e.path(), ec), e.path());
  }
  // Pairs compare by time first and by path on a tie, so the newest record ends up last, where
  // wait_newest_role_pid takes it.
  std::sort(files.begin(), files.end());
  std::vector<RoleRecord> out;
  for (const auto& [t, f] : files)
    if (auto r = parse(f)) out.push_back(std::move(*r));
  return out;
}

std::optional<RoleRecord> wait_role_record(const fs::path& data_dir, const std::string& role, int pid) {
  const fs::path file = data_dir / ("fake-role-" + role + "-" + std::to_string(pid) + ".json");
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < until) {
    std::error_code ec;
    if (fs::exists(file, ec))
      if (auto r = parse(file)) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

int wait_newest_role_pid(const fs::path& data_dir, const std::string& role, std::chrono::milliseconds limit) {
  int pid = 0;
  vtr::test::wait_until([&] {
    auto recs = role_records(data_dir, role);
    if (!recs.empty()) pid = recs.back().pid;
    return pid > 0;
  }, limit);
  return pid;
}

}  // namespace vtr::fakes
