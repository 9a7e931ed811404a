/*
 * Tests that taking a backup inventory with several reader threads gives the same records, plan,
 * counts and manifest hash as a single reader. It also checks that the progress messages an
 * inventory sends only move forward and name files in a fixed order, and that setting the shared
 * cancel flag stops all readers. Each test fills a tree under the test directory's "root" folder
 * and calls the fixture's inventory helper. That helper builds a fresh engine per call and
 * excludes "*.tmp" files.
 */
#include <algorithm>
#include <fstream>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ormavel/core/backup/inventory.h"
#include "ormavel/core/backup/upload.h"
#include "ormavel/core/crypto/keys.h"
#include "test_dir.h"

namespace ormavel::core::backup {
namespace {

namespace fs = std::filesystem;

// Gives bytes that depend only on size and seed, because each byte is the top 8 bits of the next
// linear congruential state; copy1.bin and copy2.bin get identical content this way.
std::string pseudo_random(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  for (auto& c : out) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return out;
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before the caller goes on.
  std::ofstream(path, std::ios::binary) << bytes;
}

// Small files of every kind, files of many chunks on both sides of a read
// block, duplicates, an excluded file and a link.
void fill_fixture_tree(const fs::path& root) {
  write_file(root / "empty.txt", "");
  write_file(root / "one.txt", "x");
  write_file(root / "a/b/c/deep.txt", "deep");
  write_file(root / "a/copy1.bin", pseudo_random(5'000, 3));
  write_file(root / "z/copy2.bin", pseudo_random(5'000, 3));
  write_file(root / "big/one-block.bin", pseudo_random(200'000, 4));
  write_file(root / "big/blocks.bin", pseudo_random(900'000, 5));
  write_file(root / "big/text.txt", std::string(700'000, 'a') + pseudo_random(1000, 6));
  write_file(root / "skip.tmp", "excluded");
  fs::create_directories(root / "empty-dir");
  // The link target is relative, so it resolves to root/one.txt.
  fs::create_symlink("one.txt", root / "link");
}

// Many files of random sizes in a few folders.
void fill_generated_tree(const fs::path& root) {
  std::uint32_t seed = 17;
  for (int i = 0; i < 400; ++i) {
    seed = seed * 1664525u + 1013904223u;
    // Every 50th file (i = 0, 50, …, 350, so eight files) is 400,000 to 999,999 bytes; the rest
    // are under 20,000 bytes, spread over folders d0 to d6.
    const std::size_t size = i % 50 == 0 ? 400'000 + seed % 600'000 : seed % 20'000;
    write_file(root / fmt::format("d{}/f{:03}.bin", i % 7, i), pseudo_random(size, seed));
  }
}

class InventoryTest : public testing::Test {
 protected:
  // Each call builds a new engine with a freshly generated key. All engines share the fixture's
  // cancel_ flag, so a test can stop a running inventory by setting it.
  BackupEngine engine(std::size_t concurrency) const {
    auto client = api::new_api_client("http://127.0.0.1:9");
    EXPECT_TRUE(client);
    BackupEngine e(*client, crypto::generate_key(), &cancel_);
    chunking::EngineSettings settings;
    settings.chunker = {64, 256, 1024};
    settings.max_concurrent_uploads = concurrency;
    e.set_settings(settings);
    return e;
  }

  std::expected<Inventory, EngineError> inventory(std::size_t threads,
                                                  const std::shared_ptr<ProgressChannel>& progress = {}) const {
    // The thread count is used both as the engine's upload concurrency and as the number of
    // readers passed to take_inventory.
    return take_inventory(engine(threads), progress, {{dir_ / "root"}, {"*.tmp"}, std::nullopt}, threads);
  }

  TestDir dir_;
  // Atomic because the cancel test's receiver thread sets it while readers are checking it.
  std::atomic<bool> cancel_{false};
};

TEST_F(InventoryTest, ManyReadersGiveTheSequentialInventory) {
  struct Case {
    const char* name;
    void (*fill)(const fs::path&);
  };
  for (const Case c : {Case{"fixture", fill_fixture_tree}, Case{"generated", fill_generated_tree}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "root");
    c.fill(dir_ / "root");
    const auto sequential = inventory(1);
    ASSERT_TRUE(sequential) << sequential.error().message();
    // Guards that each tree yields more planned entries than files found, so the comparisons below
    // are not met trivially.
    ASSERT_GT(sequential->planned.size(), sequential->files_found);
    // Each parallel run is compared field by field with the one-reader result, so any ordering
    // that depends on threads shows up.
    for (const std::size_t threads : {3, 8}) {
      SCOPED_TRACE(threads);
      const auto parallel = inventory(threads);
      ASSERT_TRUE(parallel) << parallel.error().message();
      EXPECT_EQ(parallel->records, sequential->records);
      EXPECT_EQ(parallel->planned, sequential->planned);
      EXPECT_EQ(parallel->sources, sequential->sources);
      EXPECT_EQ(parallel->files_found, sequential->files_found);
      EXPECT_EQ(parallel->skipped_files, sequential->skipped_files);
      EXPECT_EQ(parallel->total_bytes, sequential->total_bytes);
      EXPECT_EQ(manifest_hash(parallel->records), manifest_hash(sequential->records));
    }
  }
}

TEST_F(InventoryTest, ProgressOfManyReadersNeverGoesBack) {
  fill_generated_tree(dir_ / "root");
  // The channel is read only after take_inventory returns, so it gets room for 65,536 messages.
  // close_sending then lets the receive loop end once the queue is drained.
  auto progress = std::make_shared<ProgressChannel>(1u << 16);
  const auto taken = inventory(4, progress);
  ASSERT_TRUE(taken);
  progress->close_sending();
  std::uint64_t files_done = 0, bytes_done = 0;
  std::vector<std::string> started;  // in the order of their first message
  std::set<std::string> seen;
  std::size_t scanning = 0;
  while (auto m = progress->receive()) {
    if (std::get_if<BackupProgress::Scanning>(&m->value)) {
      // Scanning messages must all come before the first Hashing message, and exactly two are
      // expected.
      EXPECT_TRUE(started.empty());
      ++scanning;
      continue;
    }
    const auto* h = std::get_if<BackupProgress::Hashing>(&m->value);
    ASSERT_NE(h, nullptr);
    // With four readers the counters must still never decrease from one message to the next.
    EXPECT_GE(h->files_done, files_done);
    EXPECT_GE(h->bytes_done, bytes_done);
    EXPECT_LE(h->bytes_done, h->bytes_total);
    EXPECT_EQ(h->files_total, taken->files_found);
    files_done = h->files_done;
    bytes_done = h->bytes_done;
    // Records each file name the first time it appears, giving the order in which files were
    // started.
    if (seen.insert(h->current_file).second) started.push_back(h->current_file);
  }
  EXPECT_EQ(scanning, 2u);
  // Each file is announced once: those of more than one read block first,
  // largest first, then the others in path order.
  std::vector<const ManifestRecord*> expected;
  for (std::size_t i = 0; i < taken->files_found; ++i) expected.push_back(&taken->records[i]);
  const auto large = [](const ManifestRecord* r) { return r->size > chunking::FileChunker::kBlockSize; };
  // stable_partition moves files larger than one read block to the front and keeps their path
  // order. stable_sort then orders only that group by size, largest first.
  const auto small_from = std::stable_partition(expected.begin(), expected.end(), large);
  std::stable_sort(expected.begin(), small_from, [](const auto* a, const auto* b) { return a->size > b->size; });
  // At least two large files are needed for the largest-first order to be checked at all.
  ASSERT_GT(small_from - expected.begin(), 1);
  ASSERT_EQ(started.size(), expected.size());
  // Record paths carry a leading "/" that progress file names lack.
  for (std::size_t i = 0; i < started.size(); ++i) EXPECT_EQ("/" + started[i], expected[i]->path);
}

TEST_F(InventoryTest, CancelInTheMiddleStopsEveryReader) {
  fill_generated_tree(dir_ / "root");
  auto progress = std::make_shared<ProgressChannel>(4);
  std::size_t hashing = 0;
  // Drains the channel while the inventory runs and sets cancel_ on the 20th Hashing message.
  std::jthread receiver([&] {
    while (auto m = progress->receive()) {
      if (std::get_if<BackupProgress::Hashing>(&m->value) && ++hashing == 20) cancel_.store(true);
    }
  });
  const auto taken = inventory(4, progress);
  // Closing the channel ends the receiver's loop; joining before the checks makes its final
  // hashing count visible here.
  progress->close_sending();
  receiver.join();
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind, EngineError::Kind::Cancelled);
  // Fewer than 40 Hashing messages in all shows that readers stopped soon after the flag was set,
  // long before all 400 files were hashed.
  EXPECT_LT(hashing, 40u);
}

}  // namespace
}  // namespace ormavel::core::backup
