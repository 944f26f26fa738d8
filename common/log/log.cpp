/*
 * Hands out one spdlog logger per target name from a registry built on first use. Every logger
 * writes to the same dist sink, so changing what that sink holds redirects loggers that callers
 * already keep. The filter text stays in the registry: get uses it to set the level of a new
 * logger, and set_filter reapplies it to the existing ones, both under one mutex.
 */
#include "common/log/log.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vtr::log {
namespace {

using spdlog::level::level_enum;

// Only ASCII letters are lowered, so "WARN" reads as warn. Other words, "warning" included, give
// nullopt, which level_for takes for a target name when the word stands alone.
std::optional<level_enum> parse_level(std::string_view text) {
  std::string t;
  for (char c : text) t += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (t == "off") return level_enum::off;
  if (t == "error") return level_enum::err;
  if (t == "warn") return level_enum::warn;
  if (t == "info") return level_enum::info;
  if (t == "debug") return level_enum::debug;
  if (t == "trace") return level_enum::trace;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::unique_ptr<spdlog::formatter> line_format() {
  return std::make_unique<spdlog::pattern_formatter>("[%Y-%m-%dT%H:%M:%S.%fZ %l %n] %v",
                                                     spdlog::pattern_time_type::utc);
}

class Registry {
 public:
  Registry() : dist_(std::make_shared<spdlog::sinks::dist_sink_mt>()) {
    dist_->set_sinks({stderr_sink()});
    // Must follow set_sinks: the dist sink passes the formatter on to the sinks it holds at that
    // moment.
    dist_->set_formatter(line_format());
    const char* env = std::getenv(kFilterVariable);
    filter_ = env != nullptr ? env : "";
  }

  std::shared_ptr<spdlog::logger> get(std::string_view target) {
    std::lock_guard lock(mu_);
    auto it = loggers_.find(target);
    if (it != loggers_.end()) return it->second;
    auto logger = std::make_shared<spdlog::logger>(std::string(target), dist_);
    logger->set_level(level_for(filter_, target));
    // Trace as the threshold flushes after each record, so a crash right after a log call does not
    // lose it.
    logger->flush_on(level_enum::trace);
    loggers_.emplace(std::string(target), logger);
    return logger;
  }

  void set_filter(std::string_view filter) {
    std::lock_guard lock(mu_);
    filter_ = filter;
    for (auto& [name, logger] : loggers_) logger->set_level(level_for(filter_, name));
  }

  void set_sink(spdlog::sink_ptr sink) {
    if (!sink) sink = stderr_sink();
    // Formatted before it is attached, since set_sinks does not apply the earlier formatter to new
    // sinks.
    sink->set_formatter(line_format());
    dist_->set_sinks({std::move(sink)});
  }

 private:
  static spdlog::sink_ptr stderr_sink() {
    static auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    return sink;
  }

  std::mutex mu_;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> dist_;
  std::string filter_;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers_;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

// With "info,app=debug,app_ui=warn", the target "app_ui" gets warn (6 matching characters beat 3),
// "application" gets debug and "core" gets info. Among names of equal length the later directive
// wins, because of the >= comparisons.
level_enum level_for(std::string_view filter, std::string_view target) {
  level_enum fallback = level_enum::err;
  std::optional<level_enum> best;
  size_t best_len = 0;
  while (!filter.empty()) {
    size_t comma = filter.find(',');
    std::string_view directive = trim(filter.substr(0, comma));
    filter = comma == std::string_view::npos ? std::string_view{} : filter.substr(comma + 1);
    if (directive.empty()) continue;
    size_t eq = directive.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(directive)) {
        fallback = *level;
        continue;
      }
      // A bare name turns everything of that target on.
      if (target.starts_with(directive) && (!best || directive.size() >= best_len)) {
        best = level_enum::trace;
        best_len = directive.size();
      }
      continue;
    }
    std::string_view name = trim(directive.substr(0, eq));
    auto level = parse_level(trim(directive.substr(eq + 1)));
    if (!level) continue;  // an unreadable directive is skipped, not fatal
    if (name.empty()) {
      fallback = *level;
    } else if (target.starts_with(name) && (!best || name.size() >= best_len)) {
      best = *level;
      best_len = name.size();
    }
  }
  return best.value_or(fallback);
}

std::shared_ptr<spdlog::logger> get(std::string_view target) { return registry().get(target); }

void set_filter(std::string_view filter) { registry().set_filter(filter); }

void set_sink(spdlog::sink_ptr sink) { registry().set_sink(std::move(sink)); }

}  // namespace vtr::log
