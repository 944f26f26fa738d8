#pragma once
// A listener named as the HTTP proxy in a program's environment that answers 200 to whatever it
// is asked, as a careless company proxy might. Whatever it records for a loopback address should
// have gone straight to 127.0.0.1.
#include <string>
#include <utility>
#include <vector>

#include "tests/fakes/http/fake_server.hpp"

namespace vtr::fakes {

class AnsweringProxy {
 public:
  AnsweringProxy() {
    server_.otherwise([](const RecordedRequest&) { return text_reply(200, "ok"); });
  }

  // The variables that name it, in both spellings, with no address exempted.
  std::vector<std::pair<std::string, std::string>> environment() const {
    std::vector<std::pair<std::string, std::string>> env;
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      env.emplace_back(name, server_.origin());
    env.emplace_back("no_proxy", "");
    env.emplace_back("NO_PROXY", "");
    return env;
  }

  // What it was asked for a loopback address (named in the request target or in Host).
  std::vector<RecordedRequest> loopback_requests() const {
    std::vector<RecordedRequest> out;
    for (auto& r : server_.requests()) {
      const std::string target = r.path + " " + r.header("host").value_or("");
      for (const char* host : {"127.0.0.1", "localhost", "[::1]"})
        if (target.find(host) != std::string::npos) {
          out.push_back(r);
          break;
        }
    }
    return out;
  }

  std::vector<RecordedRequest> requests() const { return server_.requests(); }

 private:
  FakeHttpServer server_;
};

}  // namespace vtr::fakes
