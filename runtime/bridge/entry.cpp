/*
 * Starts the bridge process and keeps it running until a stop signal, the loss of its parent or
 * the end of the server. main_entry parses the command line, publishes the settings through the
 * environment, installs the crash hooks, and only then builds the application and binds the
 * server. A waiter thread turns stop signals and a change of parent into a server stop, while the
 * main thread serves. With --check-browser-runtime it reports on the browser driver instead and
 * starts no server.
 */
#include "runtime/bridge/entry.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "common/process/process.hpp"
#include "runtime/core/json_forms.hpp"
#include "runtime/bridge/bridge_app.hpp"
#include "runtime/bridge/crash_report.hpp"
#include "runtime/bridge/server.hpp"
#include "runtime/bridge/settings.hpp"
#include "runtime/work_orders/browser_locator.hpp"

namespace fs = std::filesystem;

namespace vtr::bridge {
namespace {

constexpr const char* kProg = "veltrane-runtime";

// Status 2 with the usage on standard error marks a command-line mistake, apart from the 1 of a
// failed start.
ParseExit usage_error(const std::string& message) {
  return ParseExit{2, "", usage_text() + kProg + ": error: " + message + "\n"};
}

std::string help_text() {
  return usage_text() +
         "\n"
         "options:\n"
         "  -h, --help            show this help message and exit\n"
         "  --role {bridge}\n"
         "  --port PORT\n"
         "  --host {127.0.0.1,::1,localhost}\n"
         "  --data-dir DATA_DIR\n"
         "  --check-browser-runtime\n";
}

// The regular-file test matters because X_OK also succeeds on a directory that can be searched.
bool executable_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

bool regular_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Gives an empty path when the link cannot be read; regular_file then fails on it and the driver
// check reports an incomplete package.
fs::path program_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe;
}

// The program's own packaged resources.
fs::path resources_dir() {
  fs::path dir = program_path().parent_path();
#if defined(__APPLE__)
  return dir.parent_path() / "Resources";
#else
  // A program at /opt/v/bin/veltrane-runtime has its resources in /opt/v/share/veltrane-runtime.
  return dir.parent_path() / "share" / "veltrane-runtime";
#endif
}

// The same locator the owned browser launches.
fs::path locate_browser() { return vtr::work_orders::browser_executable(); }

// Our process inspector reads the kernel's process table.
std::optional<long> inspected_pid() {
  // The first field of this file is the process id, so reading one number shows that the process
  // table can be read.
  std::ifstream stat("/proc/self/stat");
  long pid = 0;
  if (!(stat >> pid)) return std::nullopt;
  return pid;
}

void log_info(const std::string& message) { std::cerr << "INFO:     " << message << std::endl; }
void log_error(const std::string& message) { std::cerr << "ERROR:    " << message << std::endl; }

// An IPv6 address needs brackets in a URL, so that its colons are not taken for the port mark:
// "::1" becomes "[::1]".
std::string url_host(const std::string& host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

}  // namespace

std::string usage_text() {
  return "usage: veltrane-runtime [-h] [--role {bridge}] [--port PORT]\n"
         "                        [--host {127.0.0.1,::1,localhost}]\n"
         "                        [--data-dir DATA_DIR] [--check-browser-runtime]\n";
}

// Reads left to right, a later option replacing an earlier one. Help returns at once; a bad value
// for a known option is reported before unknown arguments, which are gathered and named together
// at the end. The port's range is left to main_entry.
std::variant<Options, ParseExit> parse_args(const std::vector<std::string>& args,
                                            std::optional<std::string> data_dir_default) {
  Options o;
  o.data_dir = std::move(data_dir_default);
  std::vector<std::string> unknown;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    std::optional<std::string> inline_value;
    if (arg.rfind("--", 0) == 0) {
      if (auto eq = arg.find('='); eq != std::string::npos) {
        // "--port=3600" splits into "--port" and "3600". "--data-dir=" gives an empty value, which
        // main_entry treats as no folder given.
        inline_value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
      }
    }
    if (arg == "-h" || arg == "--help") return ParseExit{0, help_text(), ""};
    if (arg == "--check-browser-runtime") {
      if (inline_value) return usage_error("argument --check-browser-runtime: ignored explicit argument '" + *inline_value + "'");
      o.check_browser_runtime = true;
      continue;
    }
    if (arg != "--role" && arg != "--port" && arg != "--host" && arg != "--data-dir") {
      unknown.push_back(args[i]);
      continue;
    }
    std::string value;
    if (inline_value) {
      // A following word that starts with a dash is taken for another option, so "--port --host"
      // is an error. A lone "-" and anything whole_number accepts still count as values.
      value = *inline_value;
    } else if (i + 1 < args.size() && !(args[i + 1].rfind("-", 0) == 0 && args[i + 1].size() > 1 &&
                                        !whole_number(args[i + 1]))) {
      value = args[++i];
    } else {
      return usage_error("argument " + arg + ": expected one argument");
    }
    if (arg == "--role") {
      if (value != "bridge") return usage_error("argument --role: invalid choice: '" + value + "' (choose from 'bridge')");
      o.role = value;
    } else if (arg == "--port") {
      auto port = whole_number(value);
      if (!port) return usage_error("argument --port: invalid int value: '" + value + "'");
      o.port = *port;
    } else if (arg == "--host") {
      if (value != "127.0.0.1" && value != "::1" && value != "localhost")
        return usage_error("argument --host: invalid choice: '" + value +
                           "' (choose from '127.0.0.1', '::1', 'localhost')");
      o.host = value;
    } else {
      o.data_dir = value;
    }
  }
  if (!unknown.empty()) {
    std::string joined;
    for (const auto& u : unknown) joined += (joined.empty() ? "" : " ") + u;
    return usage_error("unrecognized arguments: " + joined);
  }
  return o;
}

// Fails when the browser or this program's own file is unusable, or when the process id cannot be
// read. Where the driver lies is only reported and does not change the status.
int check_browser_runtime() {
  fs::path executable = locate_browser();
  fs::path script = program_path();
  if (executable.empty() || !executable_file(executable) || !regular_file(script)) {
    std::cerr << "Packaged browser driver is incomplete." << std::endl;
    return 1;
  }
  auto pid = inspected_pid();
  if (!pid) {
    std::cerr << "process inspector unavailable" << std::endl;
    return 1;
  }
  // The closing slash keeps a sibling folder such as "veltrane-runtime-old" from matching as a
  // prefix.
  std::string inside = resources_dir().lexically_normal().string() + "/";
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["browser_runtime"] = true;
  line["driver_executable"] = true;
  line["driver_inside_bundle"] = executable.lexically_normal().string().rfind(inside, 0) == 0;
  line["process_tracking"] = *pid != 0;
  std::cout << core::json_forms::spaced_line(line) << std::endl;
  return 0;
}

// The order matters: environment before crash hooks and application, which read it, and signal
// mask before any thread made here. Returns 0 after an orderly stop, 1 for a failed start or
// server, or the parser's status.
int main_entry(int argc, char** argv, const AppExtension& extend) {
  // Taken first: a desktop that dies without stopping us shows as a change of parent.
  const pid_t start_parent = ::getppid();
  vtr::process::install_process_policy();
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = parse_args(args, env_nonempty("VELTRANE_DATA_DIR"));
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    std::cout << exit->out;
    std::cerr << exit->err;
    return exit->status;
  }
  const Options& options = std::get<Options>(parsed);
  if (options.check_browser_runtime) return check_browser_runtime();

  // The chosen folder is put back into VELTRANE_DATA_DIR, where crash_report::data_dir looks, so
  // crash records follow --data-dir. This is done before the waiter thread exists, as setenv is
  // not safe beside threads reading the environment.
  fs::path data = options.data_dir && !options.data_dir->empty() ? expand_path(*options.data_dir, true)
                                                                  : os_conventional_app_data_dir();
  ::setenv("VELTRANE_DATA_DIR", data.c_str(), 1);
  ::setenv("QUORLIN_MODE", "hosted", 1);
  // A gateway already set by whoever started the process is kept.
  if (!env("GATEWAY_URL")) ::setenv("GATEWAY_URL", std::string(kProductionGatewayOrigin).c_str(), 1);

  crash_report::install_exception_handlers();

  // Every later thread inherits the mask, so the stop signals reach only the waiter below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // sigtimedwait also needs the signals blocked; otherwise their default action would end the
  // process with no orderly shutdown.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::unique_ptr<BridgeApp> app;
  // Whatever creation or the extension throws, StartRefusal included, leaves a crash record and
  // ends the start with 1, before a port is bound.
  try {
    app = create_bridge_app();
    if (extend) extend(*app);
  } catch (...) {
    std::string trace = crash_report::format_error(std::current_exception());
    (void)crash_report::enqueue_crash(nullptr, trace);
    std::cerr << trace << std::endl;
    return 1;
  }
  app->http().on_unexpected_error = [](const std::string& what) { log_error("request failed: " + what); };

  Server server(app->http());
  // Checked before narrowing, so that a huge number cannot wrap round to a real port.
  bool port_in_range = options.port >= 0 && options.port <= 65535;
  auto port = port_in_range ? server.bind(options.host, static_cast<int>(options.port))
                            : vtr::Result<int>(vtr::err("cannot bind " + options.host + ":" + std::to_string(options.port)));
  if (!port) {
    log_error(port.error());
    return 1;
  }
  // Shows the port that bind returned, not the one asked for.
  log_info("bridge listening on http://" + url_host(options.host) + ":" + std::to_string(*port));

  // served tells the waiter that run has already returned; stop_requested tells the main thread
  // that the stop was asked for.
  std::atomic<bool> served{false}, stop_requested{false};
  std::thread waiter([&] {
    const timespec round{0, 200'000'000};
    for (;;) {
      // A signal gives its positive number. A timeout gives -1 after 200 ms, and the parent is
      // then checked, so a vanished parent is noticed within about that time.
      if (sigtimedwait(&stop_signals, nullptr, &round) >= 0) break;
      if (::getppid() != start_parent) {
        log_info("the process that started the bridge is gone");
        break;
      }
    }
    if (!served) {
      stop_requested = true;
      log_info("stopping");
    }
    server.stop();
  });
  bool ok = server.run();
  served = true;
  // Wakes the waiter when run ended by itself; without it, join would wait for an outside signal
  // or the parent's end. served is set first, so this wake-up is not counted as a requested stop.
  pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  // The steps run once the accept loop has ended and the waiter is joined, so neither runs beside
  // them.
  app->shutdown();
  log_info("bridge stopped");
  // A stop that came before the accept loop began is still an orderly one.
  return ok || stop_requested ? 0 : 1;
}

}  // namespace vtr::bridge
