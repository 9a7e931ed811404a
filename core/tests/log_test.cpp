/*
 * Exercises the logging layer from end to end: parsing and matching target filters, choosing a
 * filter at start-up, the fixed line format with fields, spans and optional colour, dispatch
 * through a Logger and the process-wide installed logger, size-based file rotation, and setup of
 * file and standard-output destinations. The file helpers below read and write whole files in
 * binary, so the byte counts on disk match what the rotation limits count. CaptureOutput keeps
 * lines in memory and stands in for a real destination. The seam test swaps the global logger, so
 * it puts an output-less logger back before it asserts.
 */
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "ormavel/core/log/log.h"
#include "ormavel/core/log_seam.h"
#include "test_dir.h"

namespace ormavel::core::log {
namespace {

using namespace std::chrono_literals;

// Opened in binary so line endings are not translated. If the file cannot be opened, nothing is
// copied and the result is an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Creates or truncates the file. Binary mode keeps the size on disk equal to text.size(), which
// the rotation tests count on.
void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The most specific directive whose target prefixes the event's target decides. For
// "info,ormavel_core::config=debug", a Debug event on ormavel_core::json falls back to the bare
// "info" and is dropped. Without a bare level, an unmatched target passes nothing, as the
// ormavel_http row shows. A repeated target keeps its later level. Level names ignore case, spaces
// around pieces and a trailing comma are tolerated, and an empty filter passes nothing.
TEST(LogFilter, DecidesByLongestMatchingTarget) {
  struct Case {
    std::string_view filter;
    Level level;
    std::string_view target;
    bool passes;
  };
  const Case cases[] = {
      {"ormavel_daemon=info,ormavel_core=info", Level::Info, "ormavel_daemon", true},
      {"ormavel_daemon=info,ormavel_core=info", Level::Debug, "ormavel_daemon::state", false},
      {"ormavel_daemon=info,ormavel_core=info", Level::Error, "ormavel_http", false},
      {"info,ormavel_core::config=debug", Level::Debug, "ormavel_core::config", true},
      {"info,ormavel_core::config=debug", Level::Debug, "ormavel_core::json", false},
      {"info,ormavel_core::config=debug", Level::Info, "anything", true},
      {"debug,ormavel_core=off", Level::Error, "ormavel_core::http", false},
      {"debug,ormavel_core=off", Level::Debug, "ormavel_daemon", true},
      {"ormavel_daemon=WARN", Level::Warn, "ormavel_daemon", true},
      {"ormavel_daemon=warn", Level::Info, "ormavel_daemon", false},
      {" ormavel_daemon = trace , ", Level::Trace, "ormavel_daemon::policy::sync", true},
      {"ormavel_daemon=error,ormavel_daemon=debug", Level::Debug, "ormavel_daemon", true},
      {"", Level::Error, "ormavel_daemon", false},
  };
  // Each row must parse first. The message names the filter and the target, so a failing row can
  // be found.
  for (const Case& c : cases) {
    auto filter = Filter::parse(c.filter);
    ASSERT_TRUE(filter) << c.filter;
    EXPECT_EQ(filter->enabled(c.level, c.target), c.passes) << c.filter << " / " << c.target;
  }
}

TEST(LogFilter, RefusesDirectivesThatDoNotParse) {
  // An unknown level, an empty target or a space inside a target rejects the whole text, even when
  // other directives in it are valid.
  for (std::string_view text : {"ormavel_daemon=verbose", "verbose", "=info", "a b=info", "info,x=loud"}) {
    EXPECT_FALSE(Filter::parse(text)) << text;
  }
  // The error quotes only the offending directive, not the whole filter text.
  EXPECT_EQ(Filter::parse("info,x=loud").error().message(), "invalid log directive `x=loud`");
}

// A variable that is present wins even over a "trace" configured level. An empty variable yields a
// filter that passes nothing. A variable that does not parse falls back to the configured level.
TEST(LogFilter, StartUpChoosesVariableElseConfiguredLevel) {
  std::vector<FilterError> refused;
  Filter from_variable = choose_filter(std::string("ormavel_daemon=debug"), "trace", refused);
  EXPECT_TRUE(from_variable.enabled(Level::Debug, "ormavel_daemon"));
  EXPECT_FALSE(from_variable.enabled(Level::Error, "ormavel_core"));

  Filter empty_variable = choose_filter(std::string(""), "info", refused);
  EXPECT_FALSE(empty_variable.enabled(Level::Error, "ormavel_daemon"));

  Filter bad_variable = choose_filter(std::string("=nonsense"), "warn", refused);
  // The fallback level covers ormavel_core and its children, but not unrelated targets such as
  // "other".
  EXPECT_TRUE(bad_variable.enabled(Level::Warn, "ormavel_core::config"));
  EXPECT_FALSE(bad_variable.enabled(Level::Info, "ormavel_core::config"));
  EXPECT_FALSE(bad_variable.enabled(Level::Error, "other"));
  // An unparsable variable is not reported through refused. Only the configured-level directives
  // are, as the next case shows.
  EXPECT_TRUE(refused.empty());

  // The bad level expands to one directive per target, ormavel_daemon first and then ormavel_core.
  // Both fail, both are appended in that order, and the resulting filter passes nothing.
  Filter bad_level = choose_filter(std::nullopt, "verbose", refused);
  EXPECT_FALSE(bad_level.enabled(Level::Error, "ormavel_daemon"));
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0].directive, "ormavel_daemon=verbose");
  EXPECT_EQ(refused[1].directive, "ormavel_core=verbose");
}

// Records every line it is handed and never reports a write failure.
class CaptureOutput final : public Output {
 public:
  std::expected<void, IoError> write_line(std::string_view line) override {
    lines.emplace_back(line);
    return {};
  }
  std::vector<std::string> lines;
};

// Removes each sequence that runs from ESC through the next 'm'. The loop's ++i steps past the 'm'
// itself, leaving the text the logger would print without colour.
std::string strip_escapes(std::string_view text) {
  std::string plain;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b') {
      i = text.find('m', i);
    } else {
      plain += text[i];
    }
  }
  return plain;
}

TEST(LogLine, HasTheFixedFormatWithAndWithoutColour) {
  // The fixed wall time has 123456789ns of fraction, which the line prints truncated to six digits
  // as ".123456". Level names are right-aligned to five characters, so INFO gets two spaces after
  // the timestamp and TRACE gets one.
  ManualClock clock(ManualClock::Mode::Instant,
                    Clock::WallTime{std::chrono::seconds{1748772930} + 123456789ns});
  auto filter = *Filter::parse("trace");
  // Both loggers have no outputs. The test calls format, which builds the line without writing it.
  Logger plain(filter, {}, false, clock);
  Logger coloured(filter, {}, true, clock);

  EXPECT_EQ(plain.format(Level::Info, "ormavel_daemon", "Ormavel client daemon starting...", {}),
            "2025-06-01T10:15:30.123456Z  INFO ormavel_daemon: Ormavel client daemon starting...\n");

  const Field fields[] = {{"configured", "0.0.0.0"}};
  // Fields follow the message as key=value pairs separated by spaces.
  EXPECT_EQ(plain.format(Level::Warn, "ormavel_daemon", "forcing loopback", fields),
            "2025-06-01T10:15:30.123456Z  WARN ormavel_daemon: forcing loopback configured=0.0.0.0\n");
  {
    // Spans are open while they are in scope. Open spans prefix the target outermost first, joined
    // by ':'. A span with fields prints name{k=v ...}, and one without fields prints just its
    // name.
    Span outer("request", {{"method", "GET"}, {"uri", "/api/status"}});
    Span inner("inner", {});
    EXPECT_EQ(plain.format(Level::Trace, "t", "m", {}),
              "2025-06-01T10:15:30.123456Z TRACE request{method=GET uri=/api/status}:inner: t: m\n");
    std::string with_colour = coloured.format(Level::Error, "t", "m", fields);
    EXPECT_NE(with_colour.find("\x1b["), std::string::npos);
    // Colour only adds escape sequences. Stripping them must give back exactly the plain line for
    // the same event.
    EXPECT_EQ(strip_escapes(with_colour), plain.format(Level::Error, "t", "m", fields));
  }
  // Both spans were destroyed at the closing brace, so the prefix is gone.
  EXPECT_EQ(plain.format(Level::Debug, "t", "after the spans closed", {}),
            "2025-06-01T10:15:30.123456Z DEBUG t: after the spans closed\n");
}

// Under "ormavel_core=info", the Debug event is below the level, and ormavel_daemon has no
// directive and no bare level. Only the Warn event on ormavel_core::http, matched by prefix,
// reaches the output.
TEST(LogLine, FilteredEventsReachNoOutput) {
  auto output = std::make_shared<CaptureOutput>();
  Logger logger(*Filter::parse("ormavel_core=info"), {output}, false);
  logger.write(Level::Debug, "ormavel_core", "dropped");
  logger.write(Level::Info, "ormavel_daemon", "dropped");
  logger.write(Level::Warn, "ormavel_core::http", "kept");
  ASSERT_EQ(output->lines.size(), 1u);
  EXPECT_TRUE(output->lines[0].ends_with("ormavel_core::http: kept\n"));
}

TEST(LogLine, SeamEventsReachTheInstalledLogger) {
  auto output = std::make_shared<CaptureOutput>();
  // install replaces the process-wide logger, and the free function log_line reaches it through
  // the seam.
  install(std::make_unique<Logger>(*Filter::parse("ormavel_core=info"),
                                   std::vector<std::shared_ptr<Output>>{output}, false));
  log_line(LogLevel::Warn, "ormavel_core::http", "through the seam");
  log_line(LogLevel::Debug, "ormavel_core::http", "filtered");
  // Puts back a logger with a default filter and no outputs, so later events no longer reach this
  // test's CaptureOutput.
  install(std::make_unique<Logger>(Filter{}, std::vector<std::shared_ptr<Output>>{}, false));
  ASSERT_EQ(output->lines.size(), 1u);
  EXPECT_TRUE(output->lines[0].ends_with(" WARN ormavel_core::http: through the seam\n")) << output->lines[0];
}

// Each test gets a fresh directory. copy(n) is the numbered copy named by appending ".n" to the
// active file.
class RotationTest : public testing::Test {
 protected:
  std::filesystem::path log() const { return dir_ / "ormavel-daemon.log"; }
  std::filesystem::path copy(int n) const { return dir_ / fmt::format("ormavel-daemon.log.{}", n); }
  TestDir dir_;
};

TEST_F(RotationTest, RotatesBeforeTheLineThatWouldPassTheLimit) {
  // The existing file holds 964 bytes. The 100-byte limit is raised to 1024, and 964 + 100 = 1064
  // passes it, so rotation happens before the line is written. The old content moves to .1 and the
  // fresh file holds only the line. One rotation leaves no .2.
  write_file(log(), std::string(1024 - 60, 'o'));
  // 100 counts as the 1024-byte minimum.
  auto writer = RotatingLogWriter::open(log(), 100, 5);
  ASSERT_TRUE(writer);
  std::string line(99, 'a');
  line += '\n';
  ASSERT_TRUE((*writer)->write_all(line));
  EXPECT_EQ(read_file(log()), line);
  EXPECT_EQ(read_file(copy(1)), std::string(1024 - 60, 'o'));
  EXPECT_FALSE(std::filesystem::exists(copy(2)));
}

// The 2000-byte write is over the limit by itself, but the file is empty, so it is written without
// rotating. The next write finds 2000 + 5 over the limit and rotates first.
TEST_F(RotationTest, OverlongLineGoesIntoAnEmptyFileAndTheNextOneRotates) {
  auto writer = RotatingLogWriter::open(log(), 1024, 5);
  ASSERT_TRUE(writer);
  ASSERT_TRUE((*writer)->write_all(std::string(2000, 'x')));
  EXPECT_FALSE(std::filesystem::exists(copy(1)));
  ASSERT_TRUE((*writer)->write_all("next\n"));
  EXPECT_EQ(read_file(log()), "next\n");
  EXPECT_EQ(read_file(copy(1)).size(), 2000u);
}

// Existing copies each move up one number, and a copy that would pass max_files is dropped. Gaps
// are not filled: a lone .3 becomes .4, with no .2 or .3 created. A copy numbered above max_files
// (.6 with max 2) is left untouched. With max_files 0 the current file is replaced without keeping
// any copy.
TEST_F(RotationTest, ShiftsNumberedCopiesAndKeepsAtMostMaxFiles) {
  struct Case {
    std::uint64_t max_files;
    std::vector<int> present;                       // copies on disk before the rotation
    std::vector<std::pair<int, std::string>> after;  // copy number -> content after it
    std::vector<int> absent;
  };
  const Case cases[] = {
      {5, {1, 2, 3, 4, 5}, {{1, "current"}, {2, "1"}, {3, "2"}, {4, "3"}, {5, "4"}}, {}},
      {5, {3}, {{1, "current"}, {4, "3"}}, {2, 3, 5}},
      {2, {1, 2, 6}, {{1, "current"}, {2, "1"}, {6, "6"}}, {3}},
      {0, {}, {}, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "max_files " << c.max_files << ", " << c.present.size() << " copies");
    TestDir dir;
    std::filesystem::path path = dir / "d.log";
    write_file(path, "current");
    for (int n : c.present) write_file(fmt::format("{}.{}", path.string(), n), std::to_string(n));
    auto writer = RotatingLogWriter::open(path, 1024, c.max_files);
    ASSERT_TRUE(writer);
    // "current" is 7 bytes, and 7 + 1024 passes the limit, so each case rotates before this write.
    ASSERT_TRUE((*writer)->write_all(std::string(1024, 'n')));
    EXPECT_EQ(read_file(path), std::string(1024, 'n'));
    for (const auto& [n, content] : c.after) EXPECT_EQ(read_file(fmt::format("{}.{}", path.string(), n)), content) << n;
    for (int n : c.absent) EXPECT_FALSE(std::filesystem::exists(fmt::format("{}.{}", path.string(), n))) << n;
  }
}

// With max_files 1, the 1000 bytes plus 100 more are due for rotation. A non-empty directory at
// copy(1) keeps the current file from being renamed onto it, so rotation fails with an OS error
// code.
TEST_F(RotationTest, FailedRotationIsRetriedAtTheNextWriteThatIsDue) {
  auto writer = RotatingLogWriter::open(log(), 1024, 1);
  ASSERT_TRUE(writer);
  ASSERT_TRUE((*writer)->write_all(std::string(1000, 'a')));
  std::filesystem::create_directories(copy(1) / "blocker");

  auto failed = (*writer)->write_all(std::string(100, 'b'));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().os_error, 0);
  // No file is held now; a write that is not due for rotation cannot go anywhere.
  auto missing = (*writer)->write_all(std::string(10, 'c'));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "rotating log file missing");

  std::filesystem::remove_all(copy(1));
  ASSERT_TRUE((*writer)->write_all(std::string(100, 'd')));
  // The blocker is gone and 1000 + 100 is due again, so the retried rotation moves the 'a' file to
  // .1. The failed 'b' and 'c' writes never reached disk.
  EXPECT_EQ(read_file(log()), std::string(100, 'd'));
  EXPECT_EQ(read_file(copy(1)), std::string(1000, 'a'));
}

// File logging is on by default here. setup creates the missing nested folders, announces the path
// on standard error, and returns it. The variable's filter "ormavel_daemon=debug" drops the info
// event on ormavel_core. The file gets no escape sequences.
TEST(LogSetup, FileOutputCreatesTheFolderAndWritesPlainLines) {
  TestDir dir;
  SetupOptions options;
  options.log_file = dir / "nested" / "folder" / "daemon.log";
  Environment environment{std::string("ormavel_daemon=debug"), true};
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto path = setup(options, dir / "data", environment);
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(err, "Logging to: " + options.log_file->string() + "\n");
  ASSERT_EQ(*path, *options.log_file);
  debug("ormavel_daemon::state", "state {}", 42);
  info("ormavel_core", "dropped by the variable's filter");
  std::string text = read_file(*options.log_file);
  EXPECT_TRUE(text.ends_with(" DEBUG ormavel_daemon::state: state 42\n")) << text;
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  // Standard output gets the same lines after the file.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), text);
}

// With no variable, the configured "debug" level applies. The result holds an empty optional,
// nothing is printed to standard error, and the data folder stays empty.
TEST(LogSetup, WithoutFileLoggingEventsGoToStandardOutputOnly) {
  TestDir dir;
  SetupOptions options;
  options.log_to_file = false;
  options.level = "debug";
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto path = setup(options, dir.path(), Environment{std::nullopt, true});
  info("ormavel_core::config", "to standard output");
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(path);
  EXPECT_FALSE(path->has_value());
  EXPECT_TRUE(out.ends_with("  INFO ormavel_core::config: to standard output\n")) << out;
  EXPECT_EQ(err, "");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// With default options, the log file is "ormavel-daemon.log" under the data folder. A directory at
// that path makes opening fail, and setup returns the error instead of going on without a file.
TEST(LogSetup, UnopenableFileStopsSetUp) {
  TestDir dir;
  std::filesystem::create_directories(dir / "ormavel-daemon.log");
  SetupOptions options;
  auto result = setup(options, dir.path(), Environment{});
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message().starts_with("Failed to open log file " +
                                                   (dir / "ormavel-daemon.log").string() + ": "));
}

}  // namespace
}  // namespace ormavel::core::log
