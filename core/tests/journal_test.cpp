/*
 * Tests the per-key journal lock and the pending journal file kept beside it. acquire_journal_lock
 * names its .lock and .pending files by the SHA-256 hex of the key, creating the folder as needed.
 * It refuses a second holder with WouldBlock and fails with Io when the folder cannot be made. The
 * journal functions each take a held lock: every write stores a fresh 36-character text, and a
 * read gives nullopt when no file exists. A read gives InvalidData unless the whole content is one
 * accepted UUID form, and a failed write leaves the previous journal in place.
 */
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ormavel/core/crypto/digest.h"
#include "ormavel/core/journal/journal.h"
#include "test_dir.h"

namespace ormavel::core::journal {
namespace {

namespace fs = std::filesystem;

// The exact text expected for a WouldBlock refusal.
const std::string kRefused =
    "Another process owns this backup operation: lock acquisition failed because the operation "
    "would block";

void put(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(JournalLock, OnePerKeyAndFilesNamedByItsDigest) {
  TestDir dir;
  const fs::path pending = dir / "profile" / "pending-backups";
  auto first = acquire_journal_lock(pending, "set-1");
  ASSERT_TRUE(first) << first.error().message();
  const std::string id = crypto::sha256_hex(std::string_view("set-1"));
  EXPECT_TRUE(fs::exists(pending / (id + ".lock")));
  EXPECT_EQ(first->pending_path(), pending / (id + ".pending"));

  // A second acquire for the same key is refused even within the same process.
  auto second = acquire_journal_lock(pending, "set-1");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, JournalError::Kind::WouldBlock);
  EXPECT_EQ(second.error().message(), kRefused);

  // Keys differing only in case are different operations.
  auto other = acquire_journal_lock(pending, "Set-1");
  ASSERT_TRUE(other);
  EXPECT_NE(other->pending_path(), first->pending_path());

  { JournalLock released = std::move(*first); }
  EXPECT_TRUE(fs::exists(pending / (id + ".lock")));
  EXPECT_TRUE(acquire_journal_lock(pending, "set-1"));

  put(dir / "file", "");
  // A regular file in the path means no folder can be created under it, which reports Io rather
  // than WouldBlock.
  auto blocked = acquire_journal_lock(dir / "file" / "pending", "k");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, JournalError::Kind::Io);
}

TEST(PendingJournal, WriteReadClear) {
  TestDir dir;
  auto lock = acquire_journal_lock(dir.path(), "set");
  ASSERT_TRUE(lock);
  // A missing journal is a successful read of nullopt, not an error.
  EXPECT_EQ(*read_pending_journal(*lock), std::nullopt);
  auto written = write_pending_journal(*lock);
  ASSERT_TRUE(written) << written.error().message();
  // 36 is the length of a UUID in its hyphenated form.
  EXPECT_EQ(written->size(), 36u);
  EXPECT_EQ(contents(lock->pending_path()), *written);
  EXPECT_EQ(*read_pending_journal(*lock), *written);
  auto again = write_pending_journal(*lock);
  EXPECT_NE(*again, *written);
  EXPECT_EQ(*read_pending_journal(*lock), *again);
  // No temporary file is left behind after a successful write.
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    // Counts names containing ".tmp" anywhere; the write goes through a temporary file that must
    // be gone afterwards.
    files += e.path().filename().string().find(".tmp") != std::string::npos;
  }
  EXPECT_EQ(files, 0u);
  EXPECT_TRUE(clear_pending_journal(*lock));
  EXPECT_EQ(*read_pending_journal(*lock), std::nullopt);
  // Clearing an already absent journal still succeeds.
  EXPECT_TRUE(clear_pending_journal(*lock));
}

TEST(PendingJournal, AcceptsOnlyWholeUuidTexts) {
  TestDir dir;
  auto lock = acquire_journal_lock(dir.path(), "set");
  ASSERT_TRUE(lock);
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Accepted forms are hyphenated lower and upper case, braced, with a urn prefix, and 32 hex
  // digits without hyphens. Each is read back unchanged.
  const std::vector<std::string> accepted = {
      uuid, "0F8FAD5B-D9CB-469F-A165-70867728950E", "{" + uuid + "}", "urn:uuid:" + uuid,
      "0f8fad5bd9cb469fa16570867728950e"};
  for (const auto& text : accepted) {
    put(lock->pending_path(), text);
    auto read = read_pending_journal(*lock);
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(*read, text);
  }
  // Refused forms include the empty file, a trailing newline, a leading space, a non-hex digit, an
  // unclosed brace and an over-long text.
  const std::vector<std::string> refused = {"", uuid + "\n", " " + uuid, "not a uuid",
                                            uuid.substr(0, 35) + "g", "{" + uuid,
                                            std::string(200, 'a')};
  for (const auto& text : refused) {
    put(lock->pending_path(), text);
    auto read = read_pending_journal(*lock);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().kind, JournalError::Kind::InvalidData);
    EXPECT_EQ(read.error().message(), "Invalid pending backup journal");
  }
}

TEST(PendingJournal, FailedWriteLeavesThePreviousJournal) {
  TestDir dir;
  auto lock = acquire_journal_lock(dir / "p", "set");
  ASSERT_TRUE(lock);
  auto first = write_pending_journal(*lock);
  ASSERT_TRUE(first);
  // Take the folder away from under the journal: the temporary file cannot be created.
  fs::rename(dir / "p", dir / "moved");
  put(dir / "p", "");
  EXPECT_FALSE(write_pending_journal(*lock));
  fs::remove(dir / "p");
  fs::rename(dir / "moved", dir / "p");
  EXPECT_EQ(*read_pending_journal(*lock), *first);
}

}  // namespace
}  // namespace ormavel::core::journal
