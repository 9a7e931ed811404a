#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ormavel/core/scan/scan.h"
#include "ormavel/core/utf8_path.h"

namespace ormavel::core::scan {
namespace {

struct Case {
  const char* root;  // UTF-8
  const char* label;
};

// One scan per table: labels accumulate in order; positions count from 0.
void expect_labels(const std::vector<Case>& cases) {
  std::set<std::string> labels;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(root_label(path_from_utf8(cases[i].root), i, labels), cases[i].label) << cases[i].root;
  }
}

TEST(RootLabel, SanitisedUniqueAndNeverOnlyDots) {
  expect_labels({
      {"/home/a/Documents", "Documents"},
      {"/mnt/backup/Documents", "Documents-2"},
      {"/srv/Documents-2", "Documents-2-2"},
      {"/", "_"},
      {"/", "_-2"},
      {"/home/a/My Files (2024)", "My_Files__2024_"},
      {"/home/a/Fotky \xc4\x8dist\xc3\xa9", "Fotky__ist_"},
      {"/home/a/   ", "root-8"},
      {"", "root-9"},
      {".", "root-10"},
      {"..", "root-11"},
      {"/home/a/..", "root-12"},
      {"/home/a/...", "root-13"},
      {"/home/a/Music/", "Music"},
      {"/home/a/Video/.", "Video"},
  });
}

// The top folder's name, whatever the system's separators and drive prefix.
TEST(RootLabel, SystemPathForms) {
#if defined(_WIN32)
  expect_labels({
      {"C:\\a\\Documents", "Documents"},
      {"C:\\a\\P\xc5\x99\x65h\xc4\xbe\x61\x64\\", "P_eh_ad"},
      {"D:/b/Music", "Music"},
      {"C:\\", "_"},
      {"C:\\a\\Video\\.", "Video"},
      {"\\\\server\\share\\Photos", "Photos"},
  });
#else
  expect_labels({
      {"/a/Documents", "Documents"},
      {"/a/P\xc5\x99\x65h\xc4\xbe\x61\x64/", "P_eh_ad"},
      {"/a/C:\\b\\Music", "C__b_Music"},
      {"/", "_"},
  });
#endif
}

}  // namespace
}  // namespace ormavel::core::scan
