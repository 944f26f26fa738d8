/*
 * Tries to leave a JSON record in the crash_queue folder for each panic that reaches the installed
 * hook. The hook calls record_panic, which turns the location into the stack text, writes a new
 * file and prunes the folder; then the earlier hook runs. The data folder is fixed when the hook
 * is installed.
 */
#include "desktop/crash/crash.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/crash_folder/crash_folder.hpp"
#include "common/crypto/crypto.hpp"
#include "common/sync/thread.hpp"
#include "common/text/text.hpp"
#include "desktop/version/version.hpp"

namespace vtr::crash {
namespace {

namespace fs = std::filesystem;

#if defined(__linux__)
constexpr const char* kOs = "linux";
#elif defined(__APPLE__)
constexpr const char* kOs = "macos";
#else
constexpr const char* kOs = "unknown";
#endif

#if defined(__x86_64__)
constexpr const char* kArch = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kArch = "aarch64";
#else
constexpr const char* kArch = "unknown";
#endif

std::string app_version() {
  const char* v = std::getenv("VELTRANE_APP_VERSION");
  // Text that is not UTF-8 counts as unset, and version::current() is used instead.
  if (!v || !text::is_valid_utf8(v)) return version::current();
  return v;
}

std::uint64_t now_unix() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // A clock before 1970 gives 0, since a negative count cast to unsigned would become a huge time.
  return secs.count() > 0 ? static_cast<std::uint64_t>(secs.count()) : 0;
}

}  // namespace

std::string panic_record(const std::string& version, std::uint64_t occurred_at_unix, const std::string& stack) {
  nlohmann::json r = {
      {"anonymous", true},
      {"app_version", version},
      {"body", nullptr},
      {"contact", nullptr},
      {"include_account_id", false},
      {"install_id", nullptr},
      {"kind", "crash"},
      {"logs", nullptr},
      {"occurred_at_unix", occurred_at_unix},
      {"os", os_label()},
      {"stack", stack},
      {"title", "Desktop panic"},
  };
  // nlohmann's object keeps its keys sorted; the file paths are ours, so no invalid UTF-8.
  return r.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string location_text(const vtr::PanicInfo& info) {
  return std::string(info.location.file_name()) + ":" + std::to_string(info.location.line()) + ":" +
         std::to_string(info.location.column());
}

std::string os_label() { return std::string(kOs) + "-" + kArch; }

void record_panic(const fs::path& data_dir, const vtr::PanicInfo& info) {
  std::string stack = location_text(info);
  auto queue = crash_folder::Folder::open(data_dir / "crash_queue");
  if (!queue) return;
  std::uint64_t secs = now_unix();
  try {
    // The random part keeps two panics within one second from asking for the same name.
    std::string name = "crash-" + std::to_string(secs) + "-" + crypto::uuid_v4() + ".json";
    (void)queue->write_new(name, panic_record(app_version(), secs, stack));
  } catch (...) {
    // No random name could be made: the record is missing, the folder is still pruned.
  }
  queue->prune();
}

void install_panic_hook(const fs::path& data_dir) {
  // Taken before the new hook is set, so that the new one can call it. A second install would wrap
  // the first and record each panic twice.
  vtr::PanicHook previous = vtr::take_panic_hook();
  vtr::set_panic_hook([data_dir, previous](const vtr::PanicInfo& info) {
    try {
      // record_panic works out the location and opens the queue outside its own try, so anything
      // thrown there is caught here and the earlier hook still runs.
      record_panic(data_dir, info);
    } catch (...) {
    }
    if (previous) previous(info);
  });
}

void panic_for_tests() {
#ifdef VELTRANE_TEST_HOOKS
  const char* mode = std::getenv("VELTRANE_TEST_PANIC");
  if (!mode) return;
  std::string m = mode;
  if (m == "main") vtr::panic("test panic on the main thread");
  int count = m == "worker" ? 1 : m == "threads" ? 2 : 0;
  if (count == 0) return;
  // Shared by the detached threads, which may outlive this call. Each adds one and waits for the
  // full count, so with two threads neither panics before both have started.
  auto ready = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < count; ++i) {
    sync::spawn_thread("test-panic-" + std::to_string(i), [ready, count] {
      ready->fetch_add(1);
      while (ready->load() < count) std::this_thread::yield();
      vtr::panic("test panic on a worker thread");
    }).detach();
  }
#endif
}

}  // namespace vtr::crash
