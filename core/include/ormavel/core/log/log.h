// Levelled log events with a target (a module path such as
// `ormavel_daemon::state`), a directive filter, and the daemon's outputs: a
// size-rotated file and standard output.
//
// Everything here is thread-safe. An event whose level the filter drops costs
// one comparison and one directive lookup; its message is never formatted.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ormavel/core/clock.h"
#include "ormavel/core/io_error.h"
#include "ormavel/platform/append_file.h"

namespace ormavel::core::log {

// From most to least severe; a filter level admits itself and everything above.
enum class Level : std::uint8_t { Error = 1, Warn, Info, Debug, Trace };

// The environment variable whose filter replaces the configured level.
inline constexpr std::string_view kFilterVariable = "ORMAVEL_LOG";

// One structured field of an event or a span: written as ` name=value`.
struct Field {
  std::string_view name;
  std::string value;
};

struct FilterError {
  std::string directive;
  // "invalid log directive `<directive>`"
  std::string message() const;
};

// A comma-separated list of directives, each `target=level` or a bare `level`
// (which names every target). Level names: trace, debug, info, warn, error,
// off (any letter case). An event passes when the directive with the longest
// target that is a prefix of the event's target admits its level; an event
// that no directive names is dropped, so an empty filter drops everything.
class Filter {
 public:
  Filter() = default;

  // Refuses the whole text when any directive does not parse.
  [[nodiscard]] static std::expected<Filter, FilterError> parse(std::string_view text);
  // Keeps the directives that parse and reports each refused one.
  static Filter parse_lenient(std::string_view text, std::vector<FilterError>& refused);

  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;
    std::uint8_t level;  // 0 = off, else the most verbose Level admitted
  };
  std::vector<Directive> directives_;  // longest target first
  std::uint8_t most_verbose_ = 0;
};

// The filter start-up uses: the variable's filter when it is set and parses,
// else "ormavel_daemon=<level>,ormavel_core=<level>" with the directives that
// do not parse left out and reported in `refused`.
Filter choose_filter(const std::optional<std::string>& variable, std::string_view level,
                     std::vector<FilterError>& refused);

// The log file writer: appends to `path` and, before a write that would take
// the file past `max_size_bytes`, shifts `path` to `path.1`, `path.1` to
// `path.2` … keeping `max_files` numbered copies. A failed rotation fails that
// write and leaves no open file; the next write that is due for rotation
// starts the rotation again from whatever is on disk. Thread-safe.
class RotatingLogWriter {
 public:
  // Opens (creating) `path` for appending; its present size counts towards
  // the first rotation. `max_size_bytes` below 1024 counts as 1024.
  [[nodiscard]] static std::expected<std::unique_ptr<RotatingLogWriter>, IoError> open(std::filesystem::path path,
                                                                                       std::uint64_t max_size_bytes,
                                                                                       std::uint64_t max_files);

  // One write call to the file (after a rotation when due); returns the number
  // of bytes taken, or the error of the rotation or the write.
  [[nodiscard]] std::expected<std::size_t, IoError> write(std::string_view bytes);
  // Repeats `write` until every byte is taken; a write that takes none fails.
  [[nodiscard]] std::expected<void, IoError> write_all(std::string_view bytes);

  const std::filesystem::path& path() const { return path_; }

 private:
  RotatingLogWriter(std::filesystem::path path, platform::AppendFile file, std::uint64_t size,
                    std::uint64_t max_size_bytes, std::uint64_t max_files);
  [[nodiscard]] std::expected<void, IoError> rotate();

  std::mutex mutex_;
  std::optional<platform::AppendFile> file_;
  const std::filesystem::path path_;
  const std::uint64_t max_size_bytes_;
  const std::uint64_t max_files_;
  std::uint64_t current_size_;
};

// Deletes a file; success when it is gone or was never there.
[[nodiscard]] std::expected<void, IoError> remove_file_if_exists(const std::filesystem::path& path);

// Where formatted lines go. Implementations serialise their own writes.
class Output {
 public:
  virtual ~Output() = default;
  [[nodiscard]] virtual std::expected<void, IoError> write_line(std::string_view line) = 0;
};

std::shared_ptr<Output> file_output(std::shared_ptr<RotatingLogWriter> writer);
std::shared_ptr<Output> stdout_output();

// Formats events that pass the filter and hands each line to every output in
// order. A failed output drops that event for that output only and prints a
// notice on standard error.
class Logger {
 public:
  Logger(Filter filter, std::vector<std::shared_ptr<Output>> outputs, bool color,
         const Clock& clock = system_clock());
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  bool enabled(Level level, std::string_view target) const { return filter_.enabled(level, target); }
  void write(Level level, std::string_view target, std::string_view message,
             std::span<const Field> fields = {});

  // The line for an event, line feed included, with the spans open on this thread.
  std::string format(Level level, std::string_view target, std::string_view message,
                     std::span<const Field> fields) const;

 private:
  const Filter filter_;
  const std::vector<std::shared_ptr<Output>> outputs_;
  const bool color_;
  const Clock& clock_;
};

// The process-wide logger. Until one is installed, events go nowhere. A
// logger once installed stays alive until the process ends, so a thread that
// still logs through a replaced one never sees it destroyed.
void install(std::unique_ptr<Logger> logger);
Logger* installed();

// A named scope with fields that prefixes every event logged on this thread
// while it is open (`name{a=1 b=2}:`). Must be closed on the thread that opened it.
class Span {
 public:
  Span(std::string name, std::vector<Field> fields);
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  ~Span();

  const std::string& name() const { return name_; }
  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::string name_;
  std::vector<Field> fields_;
};

inline bool enabled(Level level, std::string_view target) {
  Logger* logger = installed();
  return logger != nullptr && logger->enabled(level, target);
}

// An event with structured fields, for the few events that carry them.
void event(Level level, std::string_view target, std::string_view message,
           std::span<const Field> fields = {});

template <typename... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  Logger* logger = installed();
  if (logger == nullptr || !logger->enabled(level, target)) return;
  logger->write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Error, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Info, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Trace, target, format, std::forward<Args>(args)...);
}

// The `logging` section as start-up uses it.
struct SetupOptions {
  std::string level = "info";
  bool log_to_file = true;
  std::optional<std::filesystem::path> log_file;  // else "ormavel-daemon.log" in the data folder
  std::uint64_t max_log_size_bytes = 10 * 1024 * 1024;
  std::uint64_t max_log_files = 5;
};

// What the process environment says about logging, read once at set-up.
struct Environment {
  std::optional<std::string> filter;  // ORMAVEL_LOG
  bool no_color = false;              // NO_COLOR set and not empty
  static Environment from_process();
};

struct SetupError {
  std::filesystem::path path;
  IoError cause;
  // "Failed to open log file <path>: <cause>"
  std::string message() const;
};

// Builds and installs the process-wide logger: the filter, then either
// standard output alone (`log_to_file` false) or the rotating file followed by
// standard output. `data_dir` is the data folder, or nullopt when it could not
// be determined ("." is used then). Prints "Logging to: <path>" on standard
// error when a file is used, and a notice for each refused filter directive.
// Returns the log file's path (nullopt without a file).
[[nodiscard]] std::expected<std::optional<std::filesystem::path>, SetupError> setup(
    const SetupOptions& options, const std::optional<std::filesystem::path>& data_dir, const Environment& environment,
    const Clock& clock = system_clock());

}  // namespace ormavel::core::log
