// Logs one record per level under the target named by argv[1].
#include "common/log/log.hpp"

int main(int argc, char** argv) {
  auto log = vtr::log::get(argc > 1 ? argv[1] : "probe");
  vtr::log::Secret token("s3cr3t-token");
  log->trace("trace record");
  log->debug("debug record");
  log->info("info record token={}", token);
  log->warn("warn record");
  log->error("error record token={}", token);
  return 0;
}
