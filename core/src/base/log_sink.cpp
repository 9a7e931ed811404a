/*
 * Routes log events to one replaceable sink under a mutex; without a sink, only errors and
 * warnings reach standard error.
 */
#include "ormavel/core/log_sink.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

namespace ormavel::core {
namespace {

std::mutex sink_mutex;
LogSink current_sink;

void default_sink(LogLevel level, std::string_view target, std::string_view message) {
  if (level != LogLevel::Error && level != LogLevel::Warn) return;
  // The line is built whole and written with a single fputs.
  std::string line = std::string(level == LogLevel::Error ? "ERROR " : "WARN ");
  line.append(target).append(": ").append(message).push_back('\n');
  std::fputs(line.c_str(), stderr);
}

}  // namespace

LogSink set_log_sink(LogSink sink) {
  std::lock_guard lock(sink_mutex);
  return std::exchange(current_sink, std::move(sink));
}

void log_event(LogLevel level, std::string_view target, std::string_view message) {
  // The sink runs under the lock, so it is never called after it was replaced.
  std::lock_guard lock(sink_mutex);
  // The mutex is held while the sink runs, so a sink must not call log_event or set_log_sink on
  // the same thread.
  if (current_sink) {
    current_sink(level, target, message);
  } else {
    default_sink(level, target, message);
  }
}

}  // namespace ormavel::core
