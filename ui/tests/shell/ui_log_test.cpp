/*
 * Checks `write_ui_log`, which appends to ormavel-ui.log in the working folder. Each call writes
 * one line stamped "[YYYY-MM-DD HH:MM:SS] ", keeps newlines inside the message as they are, and
 * drops the line without an error when the file cannot be opened.
 */
#include "shell/ui_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "test_dir.h"

namespace ormavel::ui {
namespace {

// The log is relative to the working folder, so the test moves there for its run.
class InFolder {
 public:
  // Declared after `TestDir` in each test, so by the language's reverse destruction order the old
  // working folder is restored before the temporary folder is removed.
  explicit InFolder(const std::filesystem::path& folder) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~InFolder() { std::filesystem::current_path(previous_); }

 private:
  std::filesystem::path previous_;
};

TEST(UiLog, AppendsOneStampedLinePerCall) {
  TestDir dir;
  InFolder here(dir.path());
  write_ui_log("=== Ormavel UI Starting ===");
  write_ui_log("two\nlines");
  std::ifstream in(dir / "ormavel-ui.log");
  const std::string text(std::istreambuf_iterator<char>(in), {});
  // "two\nlines" gets one stamp and keeps its inner newline; only one trailing newline is added
  // per call.
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] === Ormavel UI Starting ===\n)"
                                                R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] two\nlines\n)")))
      << text;
}

TEST(UiLog, UnwritableFolderLosesTheLineQuietly) {
  TestDir dir;
  // A folder with the log's name makes opening the file for writing fail; the test only checks
  // that the call returns and leaves the folder in place.
  std::filesystem::create_directory(dir / "ormavel-ui.log");
  InFolder here(dir.path());
  write_ui_log("lost");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "ormavel-ui.log"));
}

}  // namespace
}  // namespace ormavel::ui
