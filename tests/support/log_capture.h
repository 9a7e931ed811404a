// Collects the log events of the code under test for as long as it lives.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "ormavel/core/log_seam.h"

class LogCapture {
 public:
  struct Event {
    ormavel::core::LogLevel level;
    std::string target;
    std::string message;
  };

  LogCapture() {
    previous_ = ormavel::core::set_log_sink(
        [this](ormavel::core::LogLevel level, std::string_view target, std::string_view message) {
          std::lock_guard lock(mutex_);
          events_.push_back({level, std::string(target), std::string(message)});
        });
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() { ormavel::core::set_log_sink(std::move(previous_)); }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // "target message" per event, in order.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.target + " " + e.message);
    return out;
  }
  // The messages alone, in order.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.message);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  ormavel::core::LogSink previous_;
};
