#pragma once
// Crash records of the desktop program: one small anonymous JSON file per panic in the data
// folder's crash_queue, which the bridge runtime's records share.
#include <cstdint>
#include <filesystem>
#include <string>

#include "common/sync/panic.hpp"

namespace vtr::crash {

// The record's exact text: compact, keys sorted.
std::string panic_record(const std::string& app_version, std::uint64_t occurred_at_unix, const std::string& stack);

// "{file}:{line}:{col}" of the failure.
std::string location_text(const vtr::PanicInfo& info);

// The build's system and processor, "linux-x86_64".
std::string os_label();

// Writes the record of one failure into `data_dir`/crash_queue and prunes the folder; every
// step is best-effort.
void record_panic(const std::filesystem::path& data_dir, const vtr::PanicInfo& info);

// Wraps the process's current panic hook: each panic is recorded first, then reported by the
// hook that was there before.
void install_panic_hook(const std::filesystem::path& data_dir);

// With test hooks, VELTRANE_TEST_PANIC makes the program fail on purpose once its environment is
// final: "main" on the main thread before the loop, "worker" on one thread, "threads" on two at
// once. Otherwise it does nothing.
void panic_for_tests();

}  // namespace vtr::crash
