/*
 * Checks that an OS error renders as the system text followed by "(os error N)", that an other
 * error keeps its text unchanged, and that path_error_text puts the path and a colon first.
 */
#include <cerrno>

#include <gtest/gtest.h>

#include "ormavel/core/io_error.h"

namespace ormavel::core {
namespace {

TEST(IoError, RendersOsTextWithCodeAndPathFirst) {
  EXPECT_EQ(IoError::from_os(ENOENT).message(), "No such file or directory (os error 2)");
  EXPECT_EQ(IoError::other("unexpected end of file").message(), "unexpected end of file");
  EXPECT_EQ(path_error_text("/tmp/x.json", IoError::from_os(EACCES)),
            "/tmp/x.json: Permission denied (os error 13)");
}

}  // namespace
}  // namespace ormavel::core
