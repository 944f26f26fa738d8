// A stand-in for a runtime role (and, started under the name "node" or "pnpm", for the
// console). It records how it was started and answers health probes as its script says.
//
// Command line: --role R --port P --data-dir D [--host H]; as "node": SCRIPT with PORT and
// VELTRANE_DATA_DIR from the environment; as "pnpm": --dir X dev, likewise.
//
// Script: D/fake-role-R.json (missing: healthy at once), all keys optional:
//   {"health": "now" | "never" | "exit",   // never: answers 503; exit: ends before serving
//    "delay_ms": N,                        // "now" answers 503 until N ms after the start
//    "exit_code": N,                       // for "exit"
//    "paths": ["/health"],                 // answer 200 once healthy ("/api/health" for the console)
//    "ignore_sigterm": true,               // also inherited by the grandchild
//    "grandchild": true | "ignore_sigterm", // a process in the group that only sleeps
//    "log_requests": true}                 // append each request's path to D/fake-role-R-requests.log
// Native routes: any POST under "/native/" is answered from D/fake-role-R-native.json, read at
// each request ({"<path>": {"status": N, "delay_ms": N}}, missing: 200 after no delay), and
// logged to D/fake-role-R-native.jsonl as {"path","token","body"} before it is answered.
//
// Record: D/fake-role-R-PID.json, written before it serves:
//   {"role","pid","pgid","sid","grandchild","argv":[...],"env":[[name,value],...]}
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/files/files.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string base_name(const std::string& p) {
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

nlohmann::json read_script(const std::string& path) {
  std::ifstream in(path);
  if (!in) return nlohmann::json::object();
  std::stringstream buf;
  buf << in.rdbuf();
  auto j = nlohmann::json::parse(buf.str(), nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}

void write_record(const std::string& path, const nlohmann::json& record) {
  (void)vtr::files::write_file_replacing(path, record.dump(), 0666);
}

struct Incoming {
  std::string method, target, native_token, body;
};

Incoming read_request(int fd) {
  std::string got;
  char buf[2048];
  auto until = Clock::now() + std::chrono::seconds(2);
  auto head_end = std::string::npos;
  std::size_t want = 0;
  while (Clock::now() < until) {
    if (head_end == std::string::npos && (head_end = got.find("\r\n\r\n")) != std::string::npos) {
      std::string lower;
      for (char c : got.substr(0, head_end)) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (auto cl = lower.find("\r\ncontent-length:"); cl != std::string::npos)
        want = std::strtoul(lower.c_str() + cl + 17, nullptr, 10);
    }
    if (head_end != std::string::npos && got.size() >= head_end + 4 + want) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  Incoming in;
  auto sp1 = got.find(' ');
  if (sp1 == std::string::npos) return in;
  in.method = got.substr(0, sp1);
  auto sp2 = got.find(' ', sp1 + 1);
  in.target = got.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
  if (auto q = in.target.find('?'); q != std::string::npos) in.target.resize(q);
  if (head_end != std::string::npos) {
    std::string head = got.substr(0, head_end);
    std::string lower;
    for (char c : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto t = lower.find("\r\nx-native-token:"); t != std::string::npos) {
      auto start = head.find_first_not_of(' ', t + 17);
      in.native_token = head.substr(start, head.find("\r\n", start) - start);
    }
    in.body = got.substr(head_end + 4);
  }
  return in;
}

void answer(int fd, int status, const std::string& body) {
  std::string reason = status == 200 ? "OK" : status == 404 ? "Not Found" : "Service Unavailable";
  std::string msg = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body;
  (void)!::write(fd, msg.data(), msg.size());
}

}  // namespace

int main(int argc, char** argv) {
  const auto started = Clock::now();
  std::vector<std::string> args(argv, argv + argc);
  const std::string invoked = base_name(args[0]);

  std::string role, host = "127.0.0.1", data_dir;
  long port = 0;
  if (invoked == "node" || invoked == "pnpm") {
    role = "console";
    port = std::strtol(env_or("PORT", "0").c_str(), nullptr, 10);
    data_dir = env_or("VELTRANE_DATA_DIR", ".");
  } else {
    for (size_t i = 1; i + 1 < args.size(); i += 2) {
      if (args[i] == "--role") role = args[i + 1];
      else if (args[i] == "--port") port = std::strtol(args[i + 1].c_str(), nullptr, 10);
      else if (args[i] == "--data-dir") data_dir = args[i + 1];
      else if (args[i] == "--host") host = args[i + 1];
    }
  }
  if (role.empty() || port <= 0 || port > 65535 || data_dir.empty()) {
    std::fprintf(stderr, "fake role: --role, --port and --data-dir are required\n");
    return 2;
  }

  const nlohmann::json script = read_script(data_dir + "/fake-role-" + role + ".json");
  const std::string health = script.value("health", "now");
  const auto delay = std::chrono::milliseconds(script.value("delay_ms", 0));
  std::vector<std::string> paths = script.value(
      "paths", std::vector<std::string>{role == "console" ? "/api/health" : "/health"});

  if (script.value("ignore_sigterm", false)) ::signal(SIGTERM, SIG_IGN);

  pid_t grandchild = 0;
  const auto gc = script.value("grandchild", nlohmann::json(false));
  if (gc == true || gc == "ignore_sigterm") {
    grandchild = ::fork();
    if (grandchild == 0) {
      if (gc == "ignore_sigterm") ::signal(SIGTERM, SIG_IGN);
      while (true) ::pause();
    }
  }

  nlohmann::json record;
  record["role"] = role;
  record["pid"] = ::getpid();
  record["pgid"] = ::getpgid(0);
  record["sid"] = ::getsid(0);
  record["grandchild"] = grandchild;
  record["argv"] = args;
  record["env"] = nlohmann::json::array();
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    record["env"].push_back({kv.substr(0, eq), eq == std::string::npos ? "" : kv.substr(eq + 1)});
  }
  write_record(data_dir + "/fake-role-" + role + "-" + std::to_string(::getpid()) + ".json", record);

  if (health == "exit") return script.value("exit_code", 0);

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host == "localhost" ? "127.0.0.1" : host.c_str(), &addr.sin_addr) != 1) return 2;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    std::perror("fake role: bind");
    return 3;
  }

  const bool log_requests = script.value("log_requests", false);
  const std::string requests_log = data_dir + "/fake-role-" + role + "-requests.log";
  while (true) {
    int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) continue;
    const Incoming in = read_request(c);
    const std::string& path = in.target;
    if (log_requests) std::ofstream(requests_log, std::ios::app) << path << "\n";
    if (in.method == "POST" && path.rfind("/native/", 0) == 0) {
      const nlohmann::json native = read_script(data_dir + "/fake-role-" + role + "-native.json").value(path, nlohmann::json::object());
      std::ofstream(data_dir + "/fake-role-" + role + "-native.jsonl", std::ios::app)
          << nlohmann::json{{"path", path}, {"token", in.native_token}, {"body", in.body}}.dump() << "\n";
      std::this_thread::sleep_for(std::chrono::milliseconds(native.value("delay_ms", 0)));
      const int status = native.value("status", 200);
      answer(c, status, status == 200 ? "{\"ok\":true}" : "{}");
      ::close(c);
      continue;
    }
    bool known = false;
    for (const auto& p : paths) known = known || p == path;
    const bool healthy = health == "now" && Clock::now() - started >= delay;
    if (!known)
      answer(c, 404, "{}");
    else if (healthy)
      answer(c, 200, "{\"status\":\"ok\",\"role\":\"" + role + "\"}");
    else
      answer(c, 503, "{\"status\":\"starting\"}");
    ::close(c);
  }
}
