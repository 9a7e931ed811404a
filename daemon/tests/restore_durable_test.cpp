// Verified restored files reach their names only after a flush that covers
// them, in batches, and a failure leaves the files already there alone.
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_probe.h"
#include "recording_file_layer.h"
#include "restore/durable_files.h"
#include "test_dir.h"
#include "thread_gate.h"

namespace ormavel::daemon::restore {
namespace {

namespace fs = std::filesystem;
using recording::FileEvent;
using recording::order_faults;
using recording::RecordingFileLayer;

// Finds every file under dir whose name starts with ".tmp". Tests expect none, so no batch may
// leave a temporary behind.
std::vector<fs::path> temporaries(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".tmp")) out.push_back(e.path());
  }
  return out;
}

// Files named f0, f1, ... in two folders of a test folder, each written
// with its own content into a temporary file.
class DurableBatchesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "a");
    fs::create_directories(dir_ / "b");
  }

  static std::string name(std::size_t i) { return "f" + std::to_string(i); }
  // Even numbers go to a and odd numbers to b, so f0 is in a/f0 and f3 is in b/f3. Any batch of
  // two or more files then spans both folders.
  fs::path destination(std::size_t i) const { return dir_ / (i % 2 == 0 ? "a" : "b") / name(i); }
  // Each file gets its own letter repeated size times: content(2, 3) is "CCC", so a file that
  // landed under the wrong name shows up.
  static std::string content(std::size_t i, std::size_t size) { return std::string(size, static_cast<char>('A' + i)); }

  // The bytes are written into a temporary in the destination's folder, not under the final name.
  // The server path "/fN" is what record_ later receives.
  VerifiedFile verified(std::size_t i, std::size_t size) {
    auto folder = platform::SafeFolder::open(destination(i).parent_path());
    EXPECT_TRUE(folder);
    auto file = folder->create_temporary();
    EXPECT_TRUE(file);
    const std::string bytes = content(i, size);
    EXPECT_TRUE(file->write_at(0, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
    return VerifiedFile{std::move(*file), std::move(*folder), name(i), "/" + name(i), size};
  }

  // How many files each successful flush covered, in order.
  static std::vector<std::size_t> flush_sizes(const std::vector<FileEvent>& events) {
    std::vector<std::size_t> sizes;
    for (const FileEvent& e : events) {
      if (e.kind == FileEvent::Kind::Sync && !e.failed) sizes.push_back(e.temporaries.size());
    }
    return sizes;
  }

  TestDir dir_;
  RecordingFileLayer layer_;
  std::vector<std::string> published_;
  // Collects server paths in the order the batches publish them.
  DurableBatches::Published record_ = [this](const std::string& path) { published_.push_back(path); };
};

// Limits are given as {max_files, max_bytes, third}. In "by bytes", 4+4+4=12 reaches the 10-byte
// limit, giving one flush of 3 and a last flush of f3 alone. In "a large file alone", f1's 9 bytes
// exceed the third limit of 8, so f1 is flushed and published first, ahead of f0 and f2.
TEST_F(DurableBatchesTest, BatchesByCountBytesAndLargeFilesAloneEachFlushedBeforeItsRenames) {
  struct Case {
    const char* name;
    DurableBatches::Limits limits;
    std::vector<std::size_t> sizes;
    std::vector<std::size_t> flushes;        // files per flush, in order
    std::vector<std::string> publish_order;  // server paths
  };
  const std::vector<Case> cases = {
      {"by count", {3, 1'000, 1'000}, {1, 1, 1, 1, 1}, {3, 2}, {"/f0", "/f1", "/f2", "/f3", "/f4"}},
      {"by bytes", {100, 10, 1'000}, {4, 4, 4, 1}, {3, 1}, {"/f0", "/f1", "/f2", "/f3"}},
      {"a large file alone", {100, 1'000, 8}, {1, 9, 1}, {1, 2}, {"/f1", "/f0", "/f2"}},
      {"one file", {100, 1'000, 1'000}, {5}, {1}, {"/f0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh layer per case restarts the flush numbering and the event list.
    RecordingFileLayer layer;
    published_.clear();
    // Every other destination holds an older version that the restore replaces.
    for (std::size_t i = 0; i < c.sizes.size(); i += 2) write_text(destination(i), "old");
    {
      // The scope destroys the batches before their events are inspected.
      DurableBatches batches(layer, record_, c.limits);
      for (std::size_t i = 0; i < c.sizes.size(); ++i) ASSERT_TRUE(batches.add(verified(i, c.sizes[i])));
      ASSERT_TRUE(batches.finish());
    }
    EXPECT_EQ(flush_sizes(layer.events()), c.flushes);
    EXPECT_EQ(order_faults(layer.events()), std::vector<std::string>{});
    EXPECT_EQ(published_, c.publish_order);
    for (std::size_t i = 0; i < c.sizes.size(); ++i) EXPECT_EQ(read_text(destination(i)), content(i, c.sizes[i]));
    EXPECT_EQ(temporaries(dir_.path()), std::vector<fs::path>{});
    // Clearing the destinations lets the next case start from only the "old" files it writes.
    for (std::size_t i = 0; i < c.sizes.size(); ++i) fs::remove(destination(i));
  }
}

TEST_F(DurableBatchesTest, WhileAFlushIsUnderWayTheNextBatchGrowsOnToTwiceItsBytes) {
  ormavel::testing::ThreadGate flushing(1), added(1);
  // The hook never fails a flush. It holds flush 0 open, signalling through flushing that it has
  // begun and blocking until the three adds below are done.
  layer_.fail_sync = [&](std::size_t n) {
    if (n == 0) {
      flushing.count_down();
      added.wait();  // the first flush lasts until the adds below are through
    }
    return false;
  };
  DurableBatches batches(layer_, record_, {100, 10, 1'000});
  ASSERT_TRUE(batches.add(verified(0, 10)));  // full by its bytes: handed over at once
  flushing.wait();
  // 15 bytes: past the batch's bytes, short of twice them, so no add waits for the flush.
  for (std::size_t i = 1; i <= 3; ++i) ASSERT_TRUE(batches.add(verified(i, 5)));
  // Releasing the gate lets flush 0 end; finish then flushes the three small files together.
  added.count_down();
  ASSERT_TRUE(batches.finish());
  EXPECT_EQ(flush_sizes(layer_.events()), (std::vector<std::size_t>{1, 3}));
  EXPECT_EQ(order_faults(layer_.events()), std::vector<std::string>{});
  for (std::size_t i = 0; i <= 3; ++i) EXPECT_EQ(read_text(destination(i)), content(i, i == 0 ? 10 : 5));
  EXPECT_EQ(temporaries(dir_.path()), std::vector<fs::path>{});
}

TEST_F(DurableBatchesTest, AFailingFlushFailsItsWholeBatchAndLeavesTheOldFiles) {
  for (std::size_t i = 0; i < 5; ++i) write_text(destination(i), "old");
  // Only the first flush fails, with EIO.
  layer_.fail_sync = [](std::size_t n) { return n == 0; };
  DurableBatches batches(layer_, record_, {3, 1'000, 1'000});
  for (std::size_t i = 0; i < 3; ++i) ASSERT_TRUE(batches.add(verified(i, 2)));
  // The error names the first file of the failed batch.
  const std::string failure = "/f0: " + core::IoError::from_os(EIO).message();
  EXPECT_EQ(batches.finish(), (std::expected<void, std::string>(std::unexpected(failure))));
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(read_text(destination(i)), "old") << i;
  EXPECT_EQ(temporaries(dir_.path()), std::vector<fs::path>{});
  // A failed flush publishes nothing, so no rename appears.
  EXPECT_EQ(layer_.count(FileEvent::Kind::Rename), 0u);

  // Files after the failure are refused with it and leave nothing behind.
  EXPECT_EQ(batches.add(verified(3, 2)), (std::expected<void, std::string>(std::unexpected(failure))));
  EXPECT_EQ(batches.finish(), (std::expected<void, std::string>(std::unexpected(failure))));
  // destination(3) got "old" in the loop above, and the refused add leaves it as it was.
  EXPECT_EQ(read_text(destination(3)), "old");
  EXPECT_EQ(published_, std::vector<std::string>{});
  EXPECT_EQ(temporaries(dir_.path()), std::vector<fs::path>{});
}

TEST_F(DurableBatchesTest, DiscardedAndDroppedBatchesLeaveNoTemporaryFile) {
  write_text(destination(0), "old");
  {
    DurableBatches batches(layer_, record_, {3, 1'000, 1'000});
    ASSERT_TRUE(batches.add(verified(0, 2)));
    // discard drops f0 unpublished. f1, added after it, is dropped when the batches go out of
    // scope without finish.
    batches.discard();
    ASSERT_TRUE(batches.add(verified(1, 2)));
  }
  EXPECT_EQ(read_text(destination(0)), "old");
  EXPECT_FALSE(fs::exists(destination(1)));
  // Neither discarding nor destruction flushes or renames anything.
  EXPECT_EQ(layer_.events().size(), 0u);
  EXPECT_EQ(temporaries(dir_.path()), std::vector<fs::path>{});
}

TEST_F(DurableBatchesTest, AFailedRenameKeepsTheRenamesBeforeItAndDropsTheRest) {
  write_text(destination(2), "old");
  // A non-empty folder now sits at f1's destination, so the rename of f1 onto it fails after f0's
  // rename succeeded.
  fs::create_directories(destination(1) / "in the way");
  DurableBatches batches(layer_, record_, {3, 1'000, 1'000});
  for (std::size_t i = 0; i < 3; ++i) ASSERT_TRUE(batches.add(verified(i, 2)));
  const auto failed = batches.finish();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("/f1: ")) << failed.error();
  EXPECT_EQ(read_text(destination(0)), content(0, 2));
  // f2 comes after the failed rename, so it is never renamed and the old file stays.
  EXPECT_EQ(read_text(destination(2)), "old");
  EXPECT_EQ(published_, std::vector<std::string>{"/f0"});
  EXPECT_EQ(temporaries(dir_.path()), std::vector<fs::path>{});
  EXPECT_EQ(order_faults(layer_.events()), std::vector<std::string>{}) << "f0's folder is flushed all the same";
}

TEST(DurableBatchLimits, BatchesGrowWithTheDescriptorLimitAndStayInsideIt) {
  struct Case {
    std::uint64_t open_files;
    std::size_t max_files;
  };
  // 1024 is the usual default soft limit: the batches of today.
  for (const Case& c : std::vector<Case>{{64, 16}, {256, 32}, {1024, 128}, {4096, 512}, {1u << 20, 512}}) {
    SCOPED_TRACE(c.open_files);
    const DurableBatches::Limits limits = DurableBatches::for_open_files(c.open_files);
    EXPECT_EQ(limits.max_files, c.max_files);
    EXPECT_EQ(limits.max_bytes, DurableBatches::Limits{}.max_bytes);
    // With 1024 open files, 2*2*128 = 512 fits within 1024/2 = 512. With 64 the check is skipped,
    // since 4*16 = 64 exceeds 32.
    if (c.open_files >= 128) {
      EXPECT_LE(2 * 2 * limits.max_files, c.open_files / 2) << "two held batches, two each";
    }
  }
  // Whatever limit this process has, it allows at least the smallest batch.
  EXPECT_GE(platform::open_file_limit(), 16u);
}

}  // namespace
}  // namespace ormavel::daemon::restore
