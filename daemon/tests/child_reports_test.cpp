#include "child_reports.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include "file_probe.h"
#include "test_dir.h"

namespace {

namespace fs = std::filesystem;

// One variable of the environment set (or unset) for a scope, then put back.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The keep folder of one test, set for the test's length.
class KeepDir {
 public:
  // The names of the files kept, over every kept folder.
  std::vector<std::string> kept() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
      if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  TestDir dir_;
  ScopedVariable variable_{"ORMAVEL_TEST_KEEP_DIR", dir_.path().c_str()};
};

TEST(ChildReports, EachSanitizerGetsTheRunsOptionsAndAReportFileInTheTestsFolder) {
  std::vector<std::string> env{"PATH=/usr/bin:/bin"};
  {
    ScopedVariable asan("ASAN_OPTIONS", nullptr), ubsan("UBSAN_OPTIONS", ""), lsan("LSAN_OPTIONS", nullptr),
        tsan("TSAN_OPTIONS", "halt_on_error=1");
    child_reports::add_options(env, "/tmp/t", "daemon");
  }
  EXPECT_EQ(env, (std::vector<std::string>{"PATH=/usr/bin:/bin", "ASAN_OPTIONS=log_path=/tmp/t/daemon.sanitizer",
                                           "UBSAN_OPTIONS=log_path=/tmp/t/daemon.sanitizer",
                                           "LSAN_OPTIONS=log_path=/tmp/t/daemon.sanitizer",
                                           "TSAN_OPTIONS=halt_on_error=1:log_path=/tmp/t/daemon.sanitizer"}));
}

// A child's report fails the test and is kept with the outputs and logs,
// not the payload folders; a clean folder keeps nothing.
TEST(ChildReports, AReportFailsTheTestAndIsKeptWithTheOutputs) {
  KeepDir keep;
  TestDir dir;
  write_text(dir / "daemon.out", "started");
  fs::create_directories(dir / "data");
  write_text(dir / "data" / "ormavel-daemon.log", "log");
  write_text(dir / "data" / "local-api-token", "secret");
  fs::create_directories(dir / "source");
  write_text(dir / "source" / "payload.txt", "payload");

  child_reports::check_and_keep(dir.path());
  EXPECT_TRUE(keep.kept().empty());

  write_text(dir / "daemon.sanitizer.4242", "WARNING: ThreadSanitizer: data race");
  EXPECT_NONFATAL_FAILURE(child_reports::check_and_keep(dir.path()), "WARNING: ThreadSanitizer: data race");
  EXPECT_EQ(keep.kept(), (std::vector<std::string>{"daemon.out", "daemon.sanitizer.4242", "ormavel-daemon.log"}));
}

}  // namespace
