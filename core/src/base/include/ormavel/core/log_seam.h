// Where the code below the logger (network and cloud client, configuration,
// token file, and the platform layer, which cannot depend on the logger) sends
// its log lines: one replaceable sink, thread-safe. Part of ormavel_base.
//
// The default sink writes "LEVEL target: message" to standard error.
#pragma once

#include <functional>
#include <string_view>

namespace ormavel::core {

enum class LogLevel { Error, Warn, Info, Debug };

using LogSink = std::function<void(LogLevel, std::string_view target, std::string_view message)>;

// Replaces the sink; an empty function restores the default. Returns the previous sink.
LogSink set_log_sink(LogSink sink);

void log_line(LogLevel level, std::string_view target, std::string_view message);

}  // namespace ormavel::core
