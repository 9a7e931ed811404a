// Where the stores send their log lines. Every line goes to one replaceable
// sink so it can be routed into the daemon's logger; by default warnings go
// to standard error. Thread-safe.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace ormavel::daemon::store {

inline constexpr std::string_view kStateLogTarget = "ormavel_daemon::state";

using WarningSink = std::function<void(std::string_view target, const std::string& message)>;

// Replaces the sink and returns the previous one (an empty sink restores the default).
WarningSink set_warning_sink(WarningSink sink);

void log_warning(std::string_view target, const std::string& message);

}  // namespace ormavel::daemon::store
