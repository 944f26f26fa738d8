#pragma once
// The last step of every update test that installs: the updates page asks to install, and the
// program, once the new folder is in place, ends to restart and never answers the call.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "common/process/process.hpp"
#include "tests/drivers/driver_client.hpp"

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

}  // namespace vtr::fakes
