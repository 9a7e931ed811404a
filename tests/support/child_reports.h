// Sanitizer reports of the programs a test starts. Each child writes its
// reports into the test's folder (one file per process, written only when
// there is something to report); a report fails the test, and a failed test
// keeps the children's outputs and reports, since the test's folder goes.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

namespace child_reports {

namespace fs = std::filesystem;

inline constexpr std::string_view kReportInfix = ".sanitizer.";

// The sanitizer settings of this run for a child `name` started in `dir`,
// with the child's reports sent to `dir/name.sanitizer.PID`.
inline void add_options(std::vector<std::string>& env, const fs::path& dir, std::string_view name) {
  const std::string log_path = (dir / (std::string(name) + ".sanitizer")).string();
  for (const char* variable : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* value = std::getenv(variable);
    std::string options = value != nullptr && *value != '\0' ? std::string(value) + ":" : std::string();
    env.push_back(std::string(variable) + "=" + options + "log_path=" + log_path);
  }
}

// The children's report files in `dir`.
inline std::vector<fs::path> reports(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().find(kReportInfix) != std::string::npos) out.push_back(it->path());
  }
  return out;
}

inline std::string text_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Where a failed test's files go: ORMAVEL_TEST_KEEP_DIR, else the temporary folder.
inline fs::path keep_root() {
  const char* chosen = std::getenv("ORMAVEL_TEST_KEEP_DIR");
  return chosen != nullptr && *chosen != '\0' ? fs::path(chosen) : fs::temp_directory_path() / "ormavel-kept";
}

// Call once the children have ended. Fails the test for each report found,
// and when there is one or the test has failed copies the files at the top of `dir` and the
// logs of `dir/data` (outputs, logs, reports; no payload folders) aside.
inline void check_and_keep(const fs::path& dir) {
  const std::vector<fs::path> found = reports(dir);
  for (const fs::path& report : found) {
    ADD_FAILURE() << "sanitizer report of a child process, " << report.filename() << ":\n" << text_of(report);
  }
  if (found.empty() && !::testing::Test::HasFailure()) return;
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = test ? std::string(test->test_suite_name()) + "." + test->name() : std::string("unknown");
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  const fs::path kept = keep_root() / (name + "-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::create_directories(kept, ec);
  // Bounded, so that a runaway output cannot fill the disk.
  constexpr std::uintmax_t kLargest = 16u << 20;
  const auto copy_from = [&](const fs::path& from, bool logs_only) {
    std::error_code walk;
    for (auto it = fs::directory_iterator(from, walk); !walk && it != fs::directory_iterator(); it.increment(walk)) {
      std::error_code ignored;
      if (!it->is_regular_file(ignored) || it->file_size(ignored) > kLargest) continue;
      if (logs_only && it->path().extension() != ".log") continue;
      fs::copy_file(it->path(), kept / it->path().filename(), fs::copy_options::overwrite_existing, ignored);
    }
  };
  copy_from(dir, false);
  copy_from(dir / "data", true);
  std::cerr << "the child processes' outputs and reports are kept in " << kept.string() << "\n";
}

}  // namespace child_reports
