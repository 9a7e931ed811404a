/*
 * Formats log events into single text lines and writes each line to every output of the installed
 * Logger. setup chooses the filter, then picks stdout alone or a rotating file plus stdout, and
 * install publishes the Logger both through installed() and through the log seam. Each line holds
 * a UTC timestamp, a padded level, the spans open on the calling thread from outermost in, the
 * target, the message and the fields. ANSI colour is used unless NO_COLOR is set. Span
 * constructors and destructors keep the per-thread list of open spans in fixed storage.
 */
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "ormavel/core/log/log.h"
#include "ormavel/core/log_seam.h"

namespace ormavel::core::log {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

// Every label is five characters wide, so the text after it lines up.
std::string_view level_text(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return " WARN";
    case Level::Info: return " INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "     ";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
  }
  return "";
}

// RFC 3339 in UTC with microseconds: 2025-06-01T10:15:30.123456Z.
std::string utc_timestamp(Clock::WallTime time) {
  using namespace std::chrono;
  // Flooring to whole days first keeps the time of day non-negative even before the epoch. The
  // remainder is in microseconds, which gives the six fraction digits.
  auto micros = floor<microseconds>(time);
  auto day = floor<days>(micros);
  year_month_day date{day};
  hh_mm_ss clock_time{micros - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock_time.hours().count(), clock_time.minutes().count(),
                     clock_time.seconds().count(), clock_time.subseconds().count());
}

// Fixed storage: a thread_local with a destructor crashes at thread exit on mingw (its TLS is
// freed first). Spans nested deeper than this are kept out of the lines.
constexpr std::size_t kMaxOpenSpans = 32;
// `count` keeps rising past kMaxOpenSpans while `at` holds only the first 32 spans. all() clips to
// the stored ones, and some of those slots may be null.
struct OpenSpans {
  std::array<const Span*, kMaxOpenSpans> at;
  std::size_t count;
  std::span<const Span* const> all() const { return {at.data(), std::min(count, kMaxOpenSpans)}; }
};
// constinit and trivially destructible, so it is zero-filled for each thread and nothing runs at
// thread exit.
thread_local constinit OpenSpans open_spans{};

void append_field(std::string& line, const Field& field, bool color) {
  if (color) {
    fmt::format_to(std::back_inserter(line), "{}{}{}{}={}{}", kItalic, field.name, kReset, kDim, kReset,
                   field.value);
  } else {
    fmt::format_to(std::back_inserter(line), "{}={}", field.name, field.value);
  }
}

class FileOutput final : public Output {
 public:
  explicit FileOutput(std::shared_ptr<RotatingLogWriter> writer) : writer_(std::move(writer)) {}
  std::expected<void, IoError> write_line(std::string_view line) override { return writer_->write_all(line); }

 private:
  std::shared_ptr<RotatingLogWriter> writer_;
};

class StdoutOutput final : public Output {
 public:
  std::expected<void, IoError> write_line(std::string_view line) override {
    // One lock covers both the write and the flush, so lines from different threads are not mixed
    // within a line.
    std::lock_guard lock(mutex_);
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
      return std::unexpected(IoError::last());
    }
    return {};
  }

 private:
  std::mutex mutex_;
};

struct Installed {
  std::mutex mutex;
  // Every Logger ever installed stays here. A pointer that another thread read from `current`
  // still refers to a live Logger after a later install.
  std::vector<std::unique_ptr<Logger>> kept;
  std::atomic<Logger*> current{nullptr};
};

Installed& installed_state() {
  // Never destroyed: threads may still log while the process exits.
  static Installed* state = new Installed;
  return *state;
}

}  // namespace

std::shared_ptr<Output> file_output(std::shared_ptr<RotatingLogWriter> writer) {
  return std::make_shared<FileOutput>(std::move(writer));
}

std::shared_ptr<Output> stdout_output() { return std::make_shared<StdoutOutput>(); }

Logger::Logger(Filter filter, std::vector<std::shared_ptr<Output>> outputs, bool color, const Clock& clock)
    : filter_(std::move(filter)), outputs_(std::move(outputs)), color_(color), clock_(clock) {}

std::string Logger::format(Level level, std::string_view target, std::string_view message,
                           std::span<const Field> fields) const {
  std::string line;
  line.reserve(96 + message.size());
  auto out = std::back_inserter(line);
  std::string time = utc_timestamp(clock_.wall_now());
  if (color_) {
    fmt::format_to(out, "{}{}{} {}{}{} ", kDim, time, kReset, level_colour(level), level_text(level), kReset);
  } else {
    fmt::format_to(out, "{} {} ", time, level_text(level));
  }
  if (open_spans.count > 0) {
    for (const Span* span : open_spans.all()) {
      // With 33 spans open, closing a stored span out of order sets at[31] to null while count
      // drops to 32. all() still covers that slot, so it is skipped here.
      if (span == nullptr) continue;
      line += span->name();
      if (!span->fields().empty()) {
        line += '{';
        for (std::size_t i = 0; i < span->fields().size(); ++i) {
          if (i > 0) line += ' ';
          append_field(line, span->fields()[i], color_);
        }
        line += '}';
      }
      if (color_) {
        fmt::format_to(out, "{}:{}", kDim, kReset);
      } else {
        line += ':';
      }
    }
    // One space ends the span chain; with no open spans nothing is added.
    line += ' ';
  }
  if (color_) {
    fmt::format_to(out, "{}{}:{} ", kDim, target, kReset);
  } else {
    fmt::format_to(out, "{}: ", target);
  }
  line += message;
  for (const Field& field : fields) {
    line += ' ';
    append_field(line, field, color_);
  }
  line += '\n';
  return line;
}

void Logger::write(Level level, std::string_view target, std::string_view message,
                   std::span<const Field> fields) {
  // Rejected events return before any formatting or clock read.
  if (!enabled(level, target)) return;
  std::string line = format(level, target, message, fields);
  for (const auto& output : outputs_) {
    // A failing output is reported on stderr and does not keep the line from the remaining
    // outputs.
    if (auto written = output->write_line(line); !written) {
      std::fprintf(stderr, "Failed to write a log event: %s\n", written.error().message().c_str());
    }
  }
}

namespace {

Level from_seam(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return Level::Error;
    case LogLevel::Warn: return Level::Warn;
    case LogLevel::Info: return Level::Info;
    case LogLevel::Debug: return Level::Debug;
  }
  // A seam level outside these four is logged as Info.
  return Level::Info;
}

}  // namespace

void install(std::unique_ptr<Logger> logger) {
  Installed& state = installed_state();
  std::lock_guard lock(state.mutex);
  // The seam sink is set only on the first install. It looks up installed() on every call, so
  // later installs take effect without replacing it.
  if (state.kept.empty()) {
    // Code that logs through the seam reaches the installed logger from now on.
    set_log_sink([](LogLevel level, std::string_view target, std::string_view message) {
      if (Logger* current = installed()) current->write(from_seam(level), target, message);
    });
  }
  // The release store pairs with the acquire load in installed(), so a thread that sees the
  // pointer also sees the fully built Logger.
  state.current.store(logger.get(), std::memory_order_release);
  state.kept.push_back(std::move(logger));
}

Logger* installed() { return installed_state().current.load(std::memory_order_acquire); }

Span::Span(std::string name, std::vector<Field> fields) : name_(std::move(name)), fields_(std::move(fields)) {
  // Past the bound only the depth is counted, so the outer spans come off in step.
  if (open_spans.count < kMaxOpenSpans) open_spans.at[open_spans.count] = this;
  ++open_spans.count;
}

Span::~Span() {
  auto kept = open_spans.all();
  // Later stored spans shift down one slot, which keeps outermost-first order for lines printed
  // meanwhile.
  auto it = std::find(kept.begin(), kept.end(), this);
  if (it != kept.end()) {
    std::copy(it + 1, kept.end(), open_spans.at.begin() + (it - kept.begin()));
    open_spans.at[kept.size() - 1] = nullptr;  // a span past the bound never fills this slot
  }
  // The check stops count from wrapping below zero.
  if (open_spans.count > 0) --open_spans.count;
}

void event(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  // Before any install this does nothing.
  if (Logger* logger = installed()) logger->write(level, target, message, fields);
}

std::string SetupError::message() const {
  return fmt::format("Failed to open log file {}", path_error_text(path, cause));
}

Environment Environment::from_process() {
  Environment environment;
  if (const char* filter = std::getenv(std::string(kFilterVariable).c_str())) environment.filter = filter;
  const char* no_color = std::getenv("NO_COLOR");
  // NO_COLOR set to an empty value counts as unset.
  environment.no_color = no_color != nullptr && *no_color != '\0';
  return environment;
}

std::expected<std::optional<std::filesystem::path>, SetupError> setup(
    const SetupOptions& options, const std::optional<std::filesystem::path>& data_dir,
    const Environment& environment, const Clock& clock) {
  std::vector<FilterError> refused;
  // Filter problems are printed and skipped, so they never make setup fail.
  Filter filter = choose_filter(environment.filter, options.level, refused);
  for (const FilterError& error : refused) {
    std::fprintf(stderr, "Ignoring %s\n", error.message().c_str());
  }
  const bool color = !environment.no_color;

  if (!options.log_to_file) {
    install(std::make_unique<Logger>(std::move(filter), std::vector{stdout_output()}, color, clock));
    // An empty optional means no file receives log lines.
    return std::optional<std::filesystem::path>{};
  }

  // An explicit log_file wins. Otherwise the file is ormavel-daemon.log in data_dir, or in the
  // current directory when no data_dir is given.
  std::filesystem::path path =
      options.log_file.value_or(data_dir.value_or(".") / "ormavel-daemon.log");
  if (path.has_parent_path()) {
    // A failure shows in the open below, which reports it with the path.
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
  }
  auto writer = RotatingLogWriter::open(path, options.max_log_size_bytes, options.max_log_files);
  if (!writer) return std::unexpected(SetupError{path, writer.error()});

  std::shared_ptr<RotatingLogWriter> shared_writer = std::move(*writer);
  // With a file, every line goes to both the file and stdout.
  install(std::make_unique<Logger>(std::move(filter),
                                   std::vector{file_output(std::move(shared_writer)), stdout_output()},
                                   color, clock));
  std::fprintf(stderr, "Logging to: %s\n", path.string().c_str());
  return std::optional{path};
}

}  // namespace ormavel::core::log
