// Where the log events of the lower layers (configuration, token file, secure
// store) go until the program's logger takes them over.
//
// A program installs one sink at start-up; until then, warnings and errors go
// to standard error and the rest is dropped. Safe to use from any thread.
#pragma once

#include <functional>
#include <string_view>

namespace ormavel::core {

enum class LogLevel { Error, Warn, Info, Debug, Trace };

// `target` names the module that logs, for example "ormavel_core::config".
using LogSink = std::function<void(LogLevel level, std::string_view target, std::string_view message)>;

// Replaces the sink and returns the previous one; an empty sink restores the default.
LogSink set_log_sink(LogSink sink);

void log_event(LogLevel level, std::string_view target, std::string_view message);

}  // namespace ormavel::core
