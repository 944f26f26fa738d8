/*
 * Builds crash and user-report records as JSON and writes each to its own file in the crash_queue
 * folder under the data folder. Both kinds pass through build_payload, which adds the install id
 * and the stored preference and clips long text, and then enqueue, which names the file, writes it
 * and prunes the queue. The process-wide terminate and panic hooks turn a failure into text and
 * send it down the same path. They share a thread-local flag, so a panic raised while a record is
 * being written does not start another one.
 */
#include "runtime/bridge/crash_report.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

#include "common/crash_folder/crash_folder.hpp"
#include "common/crypto/crypto.hpp"
#include "common/files/files.hpp"
#include "common/sync/panic.hpp"
#include "common/text/text.hpp"
#include "common/time/time.hpp"
#include "runtime/bridge/settings.hpp"
#include "runtime/core/json_forms.hpp"

namespace fs = std::filesystem;

namespace vtr::bridge::crash_report {
namespace {

constexpr const char* kInstallIdFile = "crash_install_id.txt";
constexpr const char* kPrefsFile = "crash_report_prefs.json";

// Returns nullopt when the file cannot be opened. An empty file gives an empty string: copying
// nothing sets the failbit of buf, not of in, and only in is tested.
std::optional<std::string> read_file(const Path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return buf.str();
}

// Bytes 9 to 13 are tab to carriage return. An empty string counts as blank, so collect_safe_logs
// adds no header for an empty log.
bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || (c >= 9 && c <= 13); });
}

vtr::Status write_whole(const Path& p, std::string_view data) {
  if (auto w = vtr::files::write_file_replacing(p, data, 0666); !w) return vtr::err("cannot write " + p.string());
  return {};
}

// The formatted text must fit in 31 characters plus the terminator; strftime leaves the buffer
// unspecified when it does not. The one format used here gives 15.
std::string utc_stamp(const char* format) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// Absent and empty text both become JSON null, so a reader meets one form of "nothing". Bytes are
// made valid UTF-8 before the clip, which then works on well-formed text.
nlohmann::ordered_json clipped_or_null(const std::optional<std::string>& v, std::size_t limit) {
  if (!v || v->empty()) return nullptr;
  return vtr::text::utf8_clip(vtr::text::lossy_utf8(*v), limit);
}

// The kind becomes the start of a file name, so path separators and dots are refused: "user"
// passes, "../user" and "" do not.
bool kind_is_safe_name(std::string_view kind) {
  return !kind.empty() && std::all_of(kind.begin(), kind.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Written by install_exception_handlers before bridge_terminate is set, and read when the process
// is ending. Null means there is nothing to chain to.
std::terminate_handler g_previous_terminate = nullptr;
std::atomic<bool> g_panic_hook_installed{false};
// Set while this thread writes a record from a hook, so that a hook reached from another hook
// does not write a second one.
thread_local bool t_recording = false;

// Runs inside hooks, where an escaping exception would call std::terminate again, so errors are
// dropped. The trace is passed even when empty; enqueue_crash then stores an empty stack and still
// leaves a record.
void write_crash_quietly(const std::string& trace) noexcept {
  try {
    (void)enqueue_crash(nullptr, trace);
  } catch (...) {
  }
}

// Tells the type by rethrowing and catching, as an exception_ptr cannot be inspected directly.
// Null, from a terminate with no active exception, is not a panic.
bool is_panic(std::exception_ptr error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const vtr::Panic&) {
    return true;
  } catch (...) {
  }
  return false;
}

// Records the error that ended the program, prints it, then hands over to the earlier handler. It
// must not return, as the language requires of a terminate handler.
[[noreturn]] void bridge_terminate() {
  std::exception_ptr error = std::current_exception();
  // Never cleared, since the process is ending. It keeps the panic hook from recording again if
  // writing this record panics on this thread.
  t_recording = true;
  // A panic wrote its record where it was raised.
  if (!is_panic(error)) {
    std::string trace;
    try {
      trace = format_error(error, backtrace_text(2));
    } catch (...) {
    }
    write_crash_quietly(trace);
    std::cerr << trace << std::endl;
  }
  // The earlier handler normally ends the process; abort covers the case of none, or of one that
  // returns.
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

}  // namespace

// An explicit folder wins and is used as it stands. A VELTRANE_DATA_DIR of only spaces is trimmed
// to nothing and counts as unset.
vtr::Result<Path> data_dir(std::optional<Path> given) {
  if (given) return *given;
  std::string configured = trim(env("VELTRANE_DATA_DIR").value_or(""));
  if (!configured.empty()) return expand_path(configured, false);
  return data_root(true);
}

namespace {
vtr::Result<crash_folder::Folder> open_queue(std::optional<Path> dir) {
  auto root = data_dir(std::move(dir));
  if (!root) return vtr::err(root.error());
  return crash_folder::Folder::open(*root / "crash_queue");
}
}  // namespace

vtr::Result<Path> queue_dir(std::optional<Path> dir) {
  auto queue = open_queue(std::move(dir));
  if (!queue) return vtr::err(queue.error());
  return queue->path();
}

std::string app_version() {
  std::string v = trim(env("VELTRANE_APP_VERSION").value_or(""));
  return v.empty() ? "0.1.0" : v;
}

// Joins the uname fields, giving for example "Linux-6.1-x86_64". Dashes left at either end by an
// empty field are trimmed, and a failed uname gives an empty label.
std::string os_label() {
  struct utsname u {};
  if (::uname(&u) != 0) return "";
  std::string s = std::string(u.sysname) + "-" + u.release + "-" + u.machine;
  std::size_t a = s.find_first_not_of('-'), b = s.find_last_not_of('-');
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// The id is made once and read back afterwards, so reports of one data folder share it. A file
// that is missing or holds only whitespace gets a new id.
vtr::Result<std::string> install_id(std::optional<Path> dir) {
  auto root = data_dir(std::move(dir));
  if (!root) return vtr::err(root.error());
  Path file = *root / kInstallIdFile;
  if (auto text = read_file(file)) {
    std::string id = trim(*text);
    if (!id.empty()) return id;
  }
  std::string id = vtr::crypto::uuid_v4();
  std::error_code ec;
  // The error code is ignored on purpose of order: if the folder is still missing, the write below
  // fails and reports it.
  fs::create_directories(*root, ec);
  if (auto w = write_whole(file, id + "\n"); !w) return vtr::err(w.error());
  return id;
}

// Falls back to false, the anonymous choice, when the folder, the file, the JSON or the key is
// missing or unusable, so a damaged file never turns the account id on.
nlohmann::ordered_json load_prefs(std::optional<Path> dir) {
  bool include = false;
  if (auto root = data_dir(std::move(dir))) {
    if (auto text = read_file(*root / kPrefsFile)) {
      auto v = nlohmann::json::parse(*text, nullptr, false);
      if (!v.is_discarded() && v.is_object()) {
        auto it = v.find("include_account_id");
        if (it != v.end()) {
          const auto& x = *it;
          // Non-boolean values count by being non-empty or non-zero: 1, "no" and [0] give true,
          // while 0, "", [] and null give false.
          include = x.is_boolean()           ? x.get<bool>()
                    : x.is_number_integer()  ? x.get<long long>() != 0
                    : x.is_number_unsigned() ? x.get<unsigned long long>() != 0
                    : x.is_number_float()    ? x.get<double>() != 0.0
                    : x.is_string()          ? !x.get_ref<const std::string&>().empty()
                    : x.is_null()            ? false
                                             : !x.empty();
        }
      }
    }
  }
  return nlohmann::ordered_json{{"include_account_id", include}};
}

vtr::Result<nlohmann::ordered_json> save_prefs(bool include_account_id, std::optional<Path> dir) {
  auto root = data_dir(std::move(dir));
  if (!root) return vtr::err(root.error());
  nlohmann::ordered_json prefs{{"include_account_id", include_account_id}};
  std::error_code ec;
  fs::create_directories(*root, ec);
  if (auto w = write_whole(*root / kPrefsFile, core::json_forms::indent2_ascii_newline(prefs)); !w)
    return vtr::err(w.error());
  return prefs;
}

// Takes the end of each log, in the order of the candidates, until the limit is used up. Missing
// and blank files are passed over.
std::string collect_safe_logs(std::optional<Path> dir, std::size_t limit) {
  auto root = data_dir(std::move(dir));
  if (!root) return "";
  const Path candidates[] = {*root / "runtime.log", *root / "logs" / "runtime.log", *root / "logs" / "core.log"};
  std::vector<std::string> chunks;
  std::size_t remaining = limit;
  for (const Path& file : candidates) {
    if (remaining == 0) break;
    auto raw = read_file(file);
    if (!raw || blank(*raw)) continue;
    std::string text = vtr::text::utf8_tail(vtr::text::lossy_utf8(*raw), remaining);
    chunks.push_back("--- " + file.filename().string() + " ---\n" + text);
    // With a limit of 32000, a first log of 20000 leaves 12000 for the rest. The min keeps the
    // unsigned count from wrapping below zero.
    remaining -= std::min(remaining, vtr::text::utf8_length(text));
  }
  std::string joined;
  for (std::size_t i = 0; i < chunks.size(); ++i) joined += (i ? "\n" : "") + chunks[i];
  // The headers and joining newlines were not charged to remaining, so this cut is what holds the
  // whole text to the limit.
  return vtr::text::utf8_head(joined, limit);
}

// Shapes both kinds of record with the same keys, so absent text is null rather than left out. An
// explicit include_account_id overrides the stored preference. The install id goes in either way,
// and failing to get one fails the build.
vtr::Result<nlohmann::ordered_json> build_payload(const PayloadArgs& a) {
  if (a.kind != "crash" && a.kind != "user") return vtr::err("kind must be crash or user");
  bool include = a.include_account_id ? *a.include_account_id
                                      : load_prefs(a.data_dir)["include_account_id"].get<bool>();
  auto id = install_id(a.data_dir);
  if (!id) return vtr::err(id.error());
  nlohmann::ordered_json r = nlohmann::ordered_json::object();
  r["kind"] = a.kind;
  r["app_version"] = app_version();
  r["os"] = os_label();
  r["occurred_at"] = a.occurred_at ? *a.occurred_at : vtr::time::iso8601_utc(std::chrono::system_clock::now());
  r["stack"] = vtr::text::utf8_clip(vtr::text::lossy_utf8(a.stack), 64000);
  r["title"] = clipped_or_null(a.title, 200);
  r["body"] = clipped_or_null(a.body, 8000);
  r["logs"] = clipped_or_null(a.logs, 32000);
  // Contact details belong to user reports alone; a crash record gets null even if the caller
  // filled them in.
  r["contact"] = a.kind == "user" ? clipped_or_null(a.contact, 200) : nlohmann::ordered_json(nullptr);
  r["install_id"] = *id;
  r["include_account_id"] = include;
  r["anonymous"] = !include;
  return r;
}

// A kind that is missing, empty or not a string is filed as "crash". This changes only the file
// name; the record is written as given.
vtr::Result<Path> enqueue(const nlohmann::ordered_json& record, std::optional<Path> dir) {
  std::string kind = "crash";
  if (auto it = record.find("kind"); it != record.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
    kind = it->get<std::string>();
  if (!kind_is_safe_name(kind)) return vtr::err("invalid record kind");
  auto queue = open_queue(std::move(dir));
  if (!queue) return vtr::err(queue.error());
  // The stamp is exact to the second, so eight hex digits of a UUID tell apart records made within
  // the same second.
  std::string name = kind + "-" + utc_stamp("%Y%m%dT%H%M%S") + "-" + vtr::crypto::uuid_v4_hex().substr(0, 8) + ".json";
  if (auto written = queue->write_new(name, core::json_forms::indent2_ascii_newline(record)); !written)
    return vtr::err(written.error());
  // Pruned after the write, so the new record is part of what the queue's limit is applied to.
  queue->prune();
  return queue->path() / name;
}

// With no trace, no error and nothing being handled, the stack stays empty and the record is still
// written. The stored preference decides include_account_id, as the argument is left unset.
vtr::Result<Path> enqueue_crash(std::exception_ptr error, std::optional<std::string> trace, std::optional<Path> dir) {
  std::string stack;
  if (trace) {
    stack = *trace;
  } else if (error) {
    stack = format_error(error);
  } else if (auto current = std::current_exception()) {
    stack = format_error(current);
  }
  PayloadArgs args;
  args.kind = "crash";
  args.stack = std::move(stack);
  args.title = "Desktop crash";
  // The same dir goes to build_payload and enqueue, so the install id, the preference and the
  // record come from one data folder.
  args.data_dir = dir;
  auto record = build_payload(args);
  if (!record) return vtr::err(record.error());
  return enqueue(*record, dir);
}

vtr::Result<Path> enqueue_user_report(std::string_view title, std::string_view body, std::optional<std::string> contact,
                                      bool attach_logs, std::optional<bool> include_account_id,
                                      std::optional<Path> dir) {
  PayloadArgs args;
  args.kind = "user";
  args.title = std::string(title);
  args.body = std::string(body);
  args.contact = std::move(contact);
  // Logs are read only when the caller asked for them; otherwise the field ends up null.
  if (attach_logs) args.logs = collect_safe_logs(dir);
  args.include_account_id = include_account_id;
  args.data_dir = dir;
  auto record = build_payload(args);
  if (!record) return vtr::err(record.error());
  return enqueue(*record, dir);
}

// Frame 0 is this function and frame 1 its caller. The hooks and TracedError pass 2 to leave
// themselves out of the trace.
std::string backtrace_text(int skip) {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = skip; i < n; ++i) {
    std::string line = symbols ? symbols[i] : "?";
    // Demangle "binary(_Z...+0x12) [0x...]".
    auto open = line.find('('), plus = line.find('+', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      char* name = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
      if (status == 0 && name) line = line.substr(0, open + 1) + name + line.substr(plus);
      std::free(name);
    }
    out += "  at " + line + "\n";
  }
  // backtrace_symbols returns one allocated block holding the strings too, so a single free
  // releases them all.
  std::free(symbols);
  return out;
}

// Rethrows the error to learn its type and message. A null error gives "unknown error", and a type
// with no known message gives its name alone.
std::string format_error(std::exception_ptr error, std::string_view frames) {
  std::string type = "unknown error", message;
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (...) {
      if (std::type_info* t = abi::__cxa_current_exception_type()) {
        int status = 0;
        char* name = abi::__cxa_demangle(t->name(), nullptr, nullptr, &status);
        type = status == 0 && name ? name : t->name();
        std::free(name);
      }
      try {
        // Rethrown inside the handler to sort by type. TracedError must come before
        // std::exception, its base, or its frames would be lost.
        throw;
      } catch (const TracedError& e) {
        // Frames given by the caller win. The view stays valid below because error keeps the
        // exception object alive.
        if (frames.empty()) frames = e.frames();
        message = e.what();
      } catch (const std::exception& e) {
        message = e.what();
      } catch (const vtr::Panic& p) {
        message = p.message();
      } catch (...) {
      }
    }
  }
  std::string out = "Traceback (most recent call first):\n" + std::string(frames);
  out += message.empty() ? type : type + ": " + message;
  return out;
}

void install_exception_handlers() {
  // Without this test a second call would save bridge_terminate as its own predecessor, and
  // terminate would call itself without end.
  if (std::get_terminate() != bridge_terminate) {
    g_previous_terminate = std::get_terminate();
    std::set_terminate(bridge_terminate);
  }
  // The exchange lets one caller wrap the hook, even if several threads arrive together; wrapping
  // twice would write two records for one panic.
  if (!g_panic_hook_installed.exchange(true)) {
    vtr::PanicHook previous = vtr::take_panic_hook();
    vtr::set_panic_hook([previous](const vtr::PanicInfo& info) {
      if (!t_recording) {
        t_recording = true;
        std::string trace = "Traceback (most recent call first):\n" + backtrace_text(2) + "panic in thread '" +
                            std::string(info.thread) + "' at " + info.location.file_name() + ":" +
                            std::to_string(info.location.line()) + ":" + std::to_string(info.location.column()) +
                            ": " + std::string(info.message);
        write_crash_quietly(trace);
        t_recording = false;
      }
      // Called even when the record was skipped, so the earlier hook sees nested panics too.
      if (previous) previous(info);
    });
  }
}

}  // namespace vtr::bridge::crash_report
