/*
 * Routes log lines to one replaceable sink held in a mutex-guarded global; when none is set, lines
 * go to standard error.
 */
#include "ormavel/core/log_seam.h"

#include <cstdio>
#include <mutex>
#include <utility>

#include <fmt/core.h>

namespace ormavel::core {
namespace {

std::mutex sink_mutex;
LogSink current_sink;

std::string_view level_word(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "ERROR";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Info: return "INFO";
    case LogLevel::Debug: return "DEBUG";
  }
  return "INFO";
}

}  // namespace

LogSink set_log_sink(LogSink sink) {
  std::lock_guard lock(sink_mutex);
  return std::exchange(current_sink, std::move(sink));
}

void log_line(LogLevel level, std::string_view target, std::string_view message) {
  LogSink sink;
  {
    std::lock_guard lock(sink_mutex);
    // The sink is copied under the lock and called outside it, so a sink may log or replace the
    // sink itself, and it may still run just after being replaced.
    sink = current_sink;
  }
  if (sink) {
    sink(level, target, message);
    return;
  }
  fmt::print(stderr, "{} {}: {}\n", level_word(level), target, message);
}

}  // namespace ormavel::core
