/*
 * Keeps one process-wide sink behind a mutex. log_warning copies the sink under the lock and calls
 * it after the lock is released. A sink may therefore log or replace the sink without deadlocking,
 * and a line already in flight can still reach a sink that was just replaced.
 */
#include "store/store_log.h"

#include <cstdio>
#include <mutex>
#include <utility>

namespace ormavel::daemon::store {
namespace {

std::mutex sink_mutex;
WarningSink current_sink;

}  // namespace

WarningSink set_warning_sink(WarningSink sink) {
  std::lock_guard lock(sink_mutex);
  return std::exchange(current_sink, std::move(sink));
}

void log_warning(std::string_view target, const std::string& message) {
  WarningSink sink;
  {
    std::lock_guard lock(sink_mutex);
    sink = current_sink;
  }
  if (sink) {
    sink(target, message);
  } else {
    // `%.*s` with the size is needed because a string_view need not end in a null byte.
    std::fprintf(stderr, "WARN %.*s: %s\n", static_cast<int>(target.size()), target.data(),
                 message.c_str());
  }
}

}  // namespace ormavel::daemon::store
