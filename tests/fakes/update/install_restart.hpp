#pragma once
// The last step of every update test that installs: the updates page asks to install, and the
// program, once the new folder is in place, ends to restart and never answers the call.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <optional>
#include <string>

#include "common/process/process.hpp"
#include "tests/drivers/driver_client.hpp"
#include "tests/support/support.hpp"

namespace vtr::fakes {

inline ::testing::AssertionResult install_and_restart(webview::driver::Client& client, vtr::process::Child& app,
                                                      const std::string& check_id, std::chrono::seconds limit) {
  auto pending = std::async(std::launch::async, [&] {
    return client.invoke("updates", "install_update", {{"checkId", check_id}},
                         std::string("veltrane://localhost/update.html"), limit);
  });
  auto st = app.wait_for(vtr::process::Clock::now() + limit);
  if (!st || !*st) return ::testing::AssertionFailure() << "the old instance did not end";
  if (!(*st)->success()) return ::testing::AssertionFailure() << "it ended " << vtr::process::describe(**st);
  if (pending.get().ok()) return ::testing::AssertionFailure() << "the install call was answered";
  return ::testing::AssertionSuccess();
}

// Asks the program to end, then waits until every child of the test has ended: the program
// and, after a restart, the one it became (the test is their subreaper).
inline ::testing::AssertionResult exit_and_reap_all(std::optional<webview::driver::Client>& client,
                                                    std::chrono::seconds limit) {
  (void)client->run_event("exit_requested", {{"code", 0}});
  client.reset();
  if (vtr::test::wait_until([] {
        int status = 0;
        return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
      }, limit))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "a child of the test is still running";
}

}  // namespace vtr::fakes
