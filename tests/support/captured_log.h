// Collects the lines sent to the log seam while it lives ("target message").
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ormavel/core/log_seam.h"

// Installs a log sink that appends each message as "target text" to lines under the mutex, and
// puts the saved previous sink back on destruction; copying is deleted because the sink captures
// this.
struct CapturedLog {
  std::mutex mutex;
  std::vector<std::string> lines;
  ormavel::core::LogSink previous;
  CapturedLog() {
    previous = ormavel::core::set_log_sink(
        [this](ormavel::core::LogLevel, std::string_view target, std::string_view text) {
          std::lock_guard lock(mutex);
          lines.push_back(std::string(target) + " " + std::string(text));
        });
  }
  // Restoring the saved sink means nested captures must end in reverse order of construction, or a
  // dead capture's sink comes back.
  ~CapturedLog() { ormavel::core::set_log_sink(previous); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
};
