/*
 * Checks on Windows that a file opened by open_for_shared_reading stays readable while an
 * AppendFile handle keeps appending to it. It also checks that the open reader keeps neither
 * rename nor delete from working, how missing paths are classified, and that AppendFile::open
 * keeps existing content.
 */
#include "ormavel/platform/file_reader.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "ormavel/platform/append_file.h"
#include "ormavel/platform/files.h"
#include "test_dir.h"

namespace ormavel::platform {
namespace {

// Uses a four-byte buffer, so several read_some calls are needed. It stops when a read fails or
// returns 0, and treats a failure the same as end of file.
std::string read_rest(File& file) {
  std::string out;
  std::uint8_t buffer[4];
  for (;;) {
    auto n = read_some(file, buffer);
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<const char*>(buffer), *n);
  }
}

TEST(SharedReading, OthersWriteRenameAndDeleteTheFileWhileItIsRead) {
  TestDir dir;
  const auto log = dir / "daemon.log";
  auto writer = AppendFile::open(log);
  ASSERT_TRUE(writer) << writer.error().message();
  ASSERT_EQ(writer->write_some("first ").value_or(0), 6u);

  auto reader = open_for_shared_reading(log);
  ASSERT_TRUE(reader) << reader.error().message();
  EXPECT_EQ(read_rest(*reader), "first ");
  // The writer goes on appending, then the file is rotated away while both handles stay open.
  ASSERT_EQ(writer->write_some("second").value_or(0), 6u);
  EXPECT_EQ(writer->size().value_or(0), 12u);
  EXPECT_EQ(read_rest(*reader), "second");
  ASSERT_TRUE(rename_file(log, dir / "daemon.log.1")) << "a reader must not keep the log from rotating";
  // After the rename, the reader's handle still reaches the same file, so seeking back to offset 6
  // rereads the second write.
  ASSERT_TRUE(seek_to(*reader, 6));
  EXPECT_EQ(read_rest(*reader), "second");

  auto second_reader = open_for_shared_reading(dir / "daemon.log.1");
  ASSERT_TRUE(second_reader);
  EXPECT_TRUE(remove_file(dir / "daemon.log.1")) << "nor from being deleted";

  auto missing = open_for_shared_reading(dir / "daemon.log");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is_not_found(missing.error()));
  EXPECT_TRUE(is_not_found(open_for_shared_reading(dir / "no" / "file").error()));
  // An access-denied code is not classified as not-found.
  EXPECT_FALSE(is_not_found(IoError::from_os(ERROR_ACCESS_DENIED)));
}

TEST(SharedReading, AppendFileKeepsAnExistingFile) {
  TestDir dir;
  ASSERT_TRUE(write_file_atomically(dir / "kept.log", "old\n"));
  {
    auto appended = AppendFile::open(dir / "kept.log");
    ASSERT_TRUE(appended);
    EXPECT_EQ(appended->size().value_or(0), 4u);
    ASSERT_EQ(appended->write_some("new\n").value_or(0), 4u);
  }
  EXPECT_EQ(read_file(dir / "kept.log").value_or(""), "old\nnew\n");

  // A missing parent folder is reported as ERROR_PATH_NOT_FOUND, not as a file-not-found code.
  EXPECT_EQ(AppendFile::open(dir / "no" / "x.log").error().os_error, ERROR_PATH_NOT_FOUND);
}

}  // namespace
}  // namespace ormavel::platform
