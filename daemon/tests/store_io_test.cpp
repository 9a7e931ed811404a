/*
 * Checks read_store_text and the UTF-8 helpers. read_store_text returns none for a missing file
 * and the text for a readable UTF-8 file; otherwise it returns a Read error naming the path and
 * the cause.
 */
#include "store/store_io.h"

#include <gtest/gtest.h>

#include "store_test_support.h"

namespace ormavel::daemon::store {
namespace {

using namespace testing;

TEST(ReadStoreText, MissingIsNoneAndEveryOtherFailureIsRead) {
  TestDir dir;
  auto missing = read_store_text(dir / "absent.json");
  ASSERT_TRUE(missing);
  // A missing file is success holding an empty optional, not an error.
  EXPECT_FALSE(missing->has_value());

  write_file(dir / "text.json", "{\"name\": \"caf\xC3\xA9\"}");
  auto text = read_store_text(dir / "text.json");
  ASSERT_TRUE(text);
  EXPECT_EQ(**text, "{\"name\": \"caf\xC3\xA9\"}");

  write_file(dir / "folder.json" / "inner", "x");
  write_file(dir / "latin1.json", "{\"name\": \"caf\xE9\"}");
  write_file(dir / "file", "x");
  struct Case {
    fs::path path;
    const char* cause;
  };
  // A folder, bytes that are not UTF-8, and a path below a plain file each give "Cannot read" plus
  // the path and the cause.
  const Case cases[] = {
      {dir / "folder.json", "Is a directory (os error 21)"},
      {dir / "latin1.json", "stream did not contain valid UTF-8"},
      {dir / "file" / "below.json", "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    auto read = read_store_text(c.path);
    ASSERT_FALSE(read) << c.path;
    EXPECT_EQ(read.error().message(), "Cannot read " + c.path.string() + ": " + c.cause);
  }
}

TEST(Utf8, ValidityAndLossyDisplay) {
  EXPECT_TRUE(is_valid_utf8("plain \xC3\xA9 \xF0\x9F\x98\x80"));
  // Each sample breaks a different UTF-8 rule, and each must be rejected.
  for (std::string_view bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  }
  // The invalid byte becomes one fixed three-byte sequence, and the bytes around it are kept.
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace ormavel::daemon::store
