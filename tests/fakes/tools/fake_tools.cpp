/*
 * Creates fake command-line tools as small Python scripts in a scratch folder, and offers polling
 * helpers for the processes they start. Each script has the paths of its own state and log files
 * written into it: set_state() changes what later calls answer, and calls() reads back what
 * earlier ones logged. The state and log files sit in a folder beside bin, so a PATH made of bin
 * finds only the tools.
 */
#include "tests/fakes/tools/fake_tools.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/files/files.hpp"

namespace fs = std::filesystem;

namespace vtr::fakes {

namespace {

// A fake running meanwhile sees the old or the new file, never half.
void write_file_atomically(const std::string& path, const std::string& text, fs::perms perms) {
  const auto mode = static_cast<mode_t>(perms);
  if (auto done = vtr::files::write_file_replacing(path, text, mode); !done)
    throw std::runtime_error("cannot write " + path + ": " + done.error());
  fs::permissions(path, perms);  // exactly, whatever the umask took away
}

// A JSON string with its quotes and backslashes escaped also reads as a Python string literal, so
// paths with such characters survive in the generated script.
std::string python_literal(const std::string& s) { return nlohmann::json(s).dump(); }

}  // namespace

FakeBin::FakeBin() {
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp() replaces the X characters in place, which is why it gets the string's own buffer. An
  // empty TMPDIR counts as unset.
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vtr-fakes-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot create a scratch folder");
  root_ = tmpl;
  bin_ = root_ + "/bin";
  fs::create_directory(bin_);
  fs::create_directory(root_ + "/.fake-state");
}

FakeBin::~FakeBin() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(root_, ec);
}

std::string FakeBin::state_path(const std::string& name) const {
  return root_ + "/.fake-state/" + name + ".json";
}

std::string FakeBin::log_path(const std::string& name) const {
  return root_ + "/.fake-state/" + name + ".log";
}

std::string FakeBin::file(const std::string& name) const { return root_ + "/" + name; }

std::string FakeBin::path_first(std::string_view rest) const {
  // An empty rest adds no colon, because an empty PATH element means the current folder.
  return rest.empty() ? bin_ : bin_ + ":" + std::string(rest);
}

std::string FakeBin::add(const std::string& name, const nlohmann::json& state) {
  // The state goes first, so the tool has its answers by the time it can be found in bin.
  set_state(name, state);
  const std::string kit_dir = fs::path(VTR_FAKE_TOOL_SCRIPT).parent_path().string();
  // -I: no user site or PYTHON* variables of the caller; -B: no bytecode in the source tree.
  std::string script = std::string("#!") + VTR_FAKE_PYTHON + " -IB\n" +
                       "import sys\n"
                       "sys.path.insert(0, " + python_literal(kit_dir) + ")\n"
                       "import fake_tool\n"
                       "fake_tool.main(" + python_literal(state_path(name)) + ", " +
                       python_literal(log_path(name)) + ")\n";
  std::string path = bin_ + "/" + name;
  write_file_atomically(path, script, fs::perms::owner_all | fs::perms::group_read |
                                          fs::perms::group_exec | fs::perms::others_read |
                                          fs::perms::others_exec);
  return path;
}

void FakeBin::set_state(const std::string& name, const nlohmann::json& state) {
  write_file_atomically(state_path(name), state.dump(),
                        fs::perms::owner_read | fs::perms::owner_write);
}

std::vector<nlohmann::json> FakeBin::calls(const std::string& name) const {
  std::vector<nlohmann::json> out;
  std::ifstream in(log_path(name));
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

pid_t wait_for_pid_file(const std::string& path, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  // The file is read at least once, even with a limit of zero. An empty first line counts as not
  // written yet.
  do {
    std::ifstream in(path);
    std::string text;
    if (std::getline(in, text) && !text.empty()) return static_cast<pid_t>(std::stol(text));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < end);
  return -1;
}

bool process_running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The command name stands in parentheses and may hold a ')' itself, so the last one is searched.
  // In "12 (sh) Z 1" it is at index 6 and the state letter at index 8.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

bool wait_until_gone(pid_t pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  // A zombie counts as gone, so a child of the test passes here before it has been reaped.
  while (process_running(pid)) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace vtr::fakes
