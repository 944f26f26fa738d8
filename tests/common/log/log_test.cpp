/*
 * Checks how a filter string picks a level for a target, how secret values are formatted and what
 * the loggers write. The in-process output test swaps in a string-stream sink and changes the
 * filter while a logger is in use. The last test instead starts vtr_log_probe as a separate
 * program, so that the filter comes from VELTRANE_LOG and the records go to standard error.
 */
#include "common/log/log.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

using spdlog::level::level_enum;
using namespace vtr::log;

TEST(LogFilter, LevelForTarget) {
  struct Case {
    const char* filter;
    const char* target;
    level_enum level;
  };
  // An unmatched target falls back to the bare level in the filter, or to err when there is none.
  // A named target also covers names below it after "::". The more specific entry wins even when a
  // broader one follows: update_install stays off although veltrane_desktop_lib=debug comes later
  // and matches too.
  const Case cases[] = {
      {"", "veltrane_desktop_lib", level_enum::err},
      {"debug", "veltrane_desktop_lib", level_enum::debug},
      {"TRACE", "x", level_enum::trace},
      {"off", "x", level_enum::off},
      {"veltrane_desktop_lib=info", "veltrane_desktop_lib", level_enum::info},
      {"veltrane_desktop_lib=info", "other", level_enum::err},
      {"veltrane_desktop_lib=info", "veltrane_desktop_lib::update_install", level_enum::info},
      {"veltrane_desktop_lib::update_install=off,veltrane_desktop_lib=debug",
       "veltrane_desktop_lib::update_install", level_enum::off},
      {"veltrane_desktop_lib=debug,veltrane_desktop_lib::update_install=off",
       "veltrane_desktop_lib", level_enum::debug},
      {"warn, veltrane_runtime = trace", "veltrane_runtime", level_enum::trace},
      {"warn,veltrane_runtime=trace", "other", level_enum::warn},
      {"veltrane_runtime", "veltrane_runtime", level_enum::trace},  // a bare name: everything
      {"x=loud,info", "x", level_enum::info},                       // unreadable directive skipped
      {",,", "x", level_enum::err},
  };
  for (const auto& c : cases)
    EXPECT_EQ(level_for(c.filter, c.target), c.level) << c.filter << " / " << c.target;
}

TEST(LogSecret, NeverFormatsItsValue) {
  Secret s("hunter2");
  EXPECT_EQ(s.expose(), "hunter2");
  EXPECT_EQ(fmt::format("{}", s), "[redacted]");
  // Width and alignment apply to the placeholder: it has 10 characters, so a width of 12 puts two
  // spaces before it.
  EXPECT_EQ(fmt::format("<{:>12}>", s), "<  [redacted]>");
  std::ostringstream os;
  os << s;
  EXPECT_EQ(os.str(), "[redacted]");
  EXPECT_TRUE(Secret().empty());
}

TEST(LogOutput, OnePerTargetFilteredAndRedacting) {
  std::ostringstream out;
  // The sink keeps a reference to out, so it has to be replaced before out is destroyed;
  // set_sink(nullptr) does that before the text is checked.
  set_sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  set_filter("");
  auto log = get("veltrane_desktop_lib");
  EXPECT_EQ(log, logger("veltrane_desktop_lib"));
  EXPECT_EQ(log->name(), "veltrane_desktop_lib");
  log->info("hidden by default");
  log->error("refresh failed token={}", Secret("rt-123456"));
  // The filter changes after log was obtained, and the existing logger must follow it: the first
  // info record is dropped, the second is written.
  set_filter("veltrane_desktop_lib=info");
  log->info("desktop_update phase=check ok=true");
  get("other")->info("other target stays at errors");
  set_sink(nullptr);

  std::string text = out.str();
  EXPECT_EQ(text.find("hidden by default"), std::string::npos);
  EXPECT_EQ(text.find("other target"), std::string::npos);
  EXPECT_EQ(text.find("rt-123456"), std::string::npos);
  EXPECT_NE(text.find("error veltrane_desktop_lib] refresh failed token=[redacted]\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("info veltrane_desktop_lib] desktop_update phase=check ok=true\n"),
            std::string::npos)
      << text;
}

// Runs the probe program with VELTRANE_LOG set as given and returns its standard error.
std::string probe(const std::string& filter) {
  // An empty filter means unset, so env -u removes a value inherited from the test's own
  // environment. The filter stands between single quotes in a shell command and must not contain
  // one. Standard error is joined to the pipe before standard output is dropped; the other order
  // would lose both.
  std::string cmd = (filter.empty() ? std::string("env -u VELTRANE_LOG ")
                                    : "env VELTRANE_LOG='" + filter + "' ") +
                    VTR_BIN_DIR "/vtr_log_probe veltrane_desktop_lib 2>&1 >/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  std::string out;
  char buf[1024];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(LogOutput, StandardErrorFilteredByTheEnvironment) {
  struct Case {
    std::string filter;
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {"", {"error"}},
      {"info", {"info", "warn", "error"}},
      {"veltrane_desktop_lib=debug", {"debug", "info", "warn", "error"}},
      {"other=trace", {"error"}},
      {"off", {}},
  };
  const std::vector<std::string> all = {"trace", "debug", "info", "warn", "error"};
  for (const auto& c : cases) {
    SCOPED_TRACE("VELTRANE_LOG=" + c.filter);
    std::string err = probe(c.filter);
    EXPECT_EQ(err.find("s3cr3t"), std::string::npos) << err;
    for (const auto& level : all) {
      // Compared both ways, so a record that should be hidden fails the test just as a missing one
      // does.
      bool expected = std::find(c.shown.begin(), c.shown.end(), level) != c.shown.end();
      EXPECT_EQ(err.find(level + " record") != std::string::npos, expected) << level << "\n" << err;
    }
  }
  EXPECT_NE(probe("").find("Z error veltrane_desktop_lib] error record token=[redacted]"),
            std::string::npos);
}

}  // namespace
