/*
 * Tests per-file restore against a cloud simulator. A fixture backs up a small folder holding a
 * text file, an empty file, a multi-chunk binary and a read-only file, and fetches download
 * descriptors for every file. It then builds a RestoreFileContext aimed at an empty target. Each
 * test runs restore_file, directly or through a ChunkPipeline, and checks bytes, mtime, write
 * bits, counters and that no ".tmp" temporaries remain. Faults come from scripted simulator
 * answers on the storage or renewal route, or from swapping the context's file layer, stop flags
 * or descriptor entries. Two standalone tests cover descriptor coverage checks and expiry parsing.
 */
#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>

#include <gtest/gtest.h>

#include "ormavel/cloudsim/cloud_sim.h"
#include "ormavel/cloudsim/fixture_builder.h"
#include "ormavel/core/crypto/keys.h"
#include "ormavel/core/json/writer.h"
#include "restore/authorized_client.h"
#include "restore/chunk_pipeline.h"
#include "restore/descriptor.h"
#include "restore/file_restore.h"
#include "restore/renewal.h"
#include "file_probe.h"
#include "recording_file_layer.h"
#include "state_test_support.h"

namespace ormavel::daemon::restore {
namespace {

namespace fs = std::filesystem;
using cloudsim::ScriptedFault;
using state::testing::StateFixture;

// Route pattern the simulator matches for chunk GETs; strike_chunk narrows a fault to one chunk
// with a path prefix on top of it.
constexpr std::string_view kStorageRoute = "/storage/chunks/:chunk_id";
// Route of the renewal POST; tests count requests to it to learn how many renewals a restore made.
constexpr std::string_view kRenewRoute = "/files/:file_id/restore-url";

// Access time and mtime get the same whole-second value, so expect_restored can compare tv_sec
// exactly.
void set_mtime(const fs::path& path, std::int64_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Paths under `dir` that a restore left behind as temporary files.
std::vector<fs::path> temporaries(const fs::path& dir) {
  std::vector<fs::path> out;
  // Matches by filename prefix at any depth, so a leftover inside sub/ counts as well.
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".tmp")) out.push_back(e.path());
  }
  return out;
}

// "/storage/chunks/ID" of a signed storage URL.
std::string path_of(const std::string& url) {
  const auto start = url.find('/', url.find("://") + 3);
  return url.substr(start, url.find('?') - start);
}

// A backed-up folder in the simulator, a signed-in state and an empty target.
class RestoreFilesTest : public testing::Test {
 protected:
  // Lets a test change the simulator before it starts.
  virtual void configure(cloudsim::SimOptions&) {}

  void SetUp() override {
    cloudsim::SimOptions options;
    // Runs before the simulator starts, so a derived fixture such as SlowFetchTest can hand it the
    // test clock.
    configure(options);
    auto sim = cloudsim::CloudSim::start(std::move(options));
    ASSERT_TRUE(sim) << sim.error();
    sim_ = std::move(*sim);
    source_ = fx_.tmp.path() / "Docs";
    write_file(source_ / "a.txt", "alpha");
    write_file(source_ / "empty.txt", "");
    // Large enough that the first test can assert the file spans more than two chunks.
    write_file(source_ / "sub" / "big.bin", filler(40'000, 7));
    write_file(source_ / "sub" / "locked.txt", "read only");
    ::chmod((source_ / "sub" / "locked.txt").c_str(), 0444);
    // The mtimes are set before build_restore_fixture so the backup records them; the other two
    // files keep the time they were written.
    set_mtime(source_ / "a.txt", 1'600'000'000);
    set_mtime(source_ / "sub" / "big.bin", 1'500'000'123);
    auto built = cloudsim::build_restore_fixture(*sim_, source_, key_);
    ASSERT_TRUE(built) << built.error();
    fixture_ = std::move(*built);

    fx_.config.server.api_url = sim_->api_url();
    state_.emplace(fx_.state());
    // The profile name comes from the simulator's subscriber id, and the fixture's tokens let
    // operation_client authenticate against the simulator.
    state::testing::sign_in(*state_, store::profile_dir_name("user", sim_->account().subscriber_id));
    state_->fields().access_token_cell->set(fixture_.access_token);
    state_->fields().refresh_token_cell->set(fixture_.refresh_token);

    target_ = fx_.tmp.path() / "target";
    fs::create_directories(target_);
    // Lists the whole snapshot tree from the root; value() throws if the listing failed, which
    // aborts SetUp.
    collect(sim_->model().snapshot_tree(fixture_.access_token, fixture_.snapshot_id, "/", true).value().entries);
    std::vector<std::string> ids;
    for (const auto& f : files_) ids.push_back(f.file_id);
    // One request fetches URLs for every file. responses_ keeps the raw answers, whose chunk URLs
    // strike_chunk needs, and table_ keeps the parsed descriptors that restore_file reads.
    const auto urls = sim_->model().restore_urls(fixture_.access_token, {"download", ids});
    ASSERT_TRUE(urls);
    for (const auto& d : urls->files) {
      responses_[d.file_id] = d;
      table_[d.file_id] = restore_descriptor_from_response(d);
    }
    // Built last because the context reads table_, files_ and the signed-in state.
    context_.emplace(make_context());
  }

  void collect(const std::vector<core::api::FileEntry>& entries) {
    for (const auto& e : entries) {
      if (e.type == "directory") {
        // Directories add no PlannedFile; only their children do.
        if (e.children) collect(*e.children);
        continue;
      }
      // The destination is the server path without its leading '/' under target_, so
      // "/sub/big.bin" becomes target_/sub/big.bin. A missing id becomes "" and a missing size
      // becomes 0.
      files_.push_back({e.file_id.value_or(""), e.path, target_ / e.path.substr(1), e.size.value_or(0)});
    }
  }

  RestoreFileContext make_context() {
    RestoreFileContext c(*state_, *operation_client(*state_));
    c.descriptors = &table_;
    c.account_key = key_;
    // The legacy key is derived from the same account key used for the backup.
    c.legacy_key = core::crypto::derive_legacy_dek(key_);
    c.plan_name = "Docs";
    c.files_total = files_.size();
    // bytes_total is the sum of listed sizes, which the first test compares with bytes_done after
    // all files finish.
    for (const auto& f : files_) c.bytes_total += f.size;
    c.clock = &fx_.clock;
    c.storage = core::storage::StorageClient(fx_.clock);  // its pauses between tries on our clock
    c.started = fx_.clock.steady_now();
    // On failure the EXPECT records the error and c.target stays default-constructed.
    auto target = open_restore_target(target_);
    EXPECT_TRUE(target) << target.error();
    if (target) c.target = *target;
    return c;
  }

  const PlannedFile& file(std::string_view server_path) const {
    // Linear search by server path; an unknown path throws, so a mistyped path ends the test
    // instead of restoring nothing.
    for (const auto& f : files_) {
      if (f.server_path == server_path) return f;
    }
    throw std::runtime_error("no planned file " + std::string(server_path));
  }

  // Uses the fixture's shared buffers_, so calls through this helper must not run concurrently.
  std::expected<void, std::string> restore(const PlannedFile& f) { return restore_file(*context_, f, buffers_); }

  // The chunk GETs of `server_path`'s chunk `index` (the first by default) answer with `fault`, `times` of them
  // (0: every one).
  void strike_chunk(std::string_view server_path, ScriptedFault fault, std::size_t index = 0, std::size_t times = 0) {
    // The chunk URL comes from responses_, and the fault is limited to GETs on the storage route
    // whose path starts with that chunk's path.
    const auto& chunk = responses_.at(file(server_path).file_id).chunks.at(index);
    fault.method = "GET";
    fault.route = kStorageRoute;
    fault.path_prefix = path_of(chunk.url);
    fault.times = times;
    sim_->add_fault(std::move(fault));
  }

  void expect_restored(const PlannedFile& f) {
    const fs::path original = source_ / f.server_path.substr(1);
    // Compares content, then mtime seconds and write bits with the source file.
    EXPECT_EQ(read_text(f.destination), read_text(original)) << f.server_path;
    const auto want = stat_of(original);
    const auto got = stat_of(f.destination);
    EXPECT_EQ(got.st_mtim.tv_sec, want.st_mtim.tv_sec) << f.server_path;
    EXPECT_EQ(got.st_mode & 0222, want.st_mode & 0222) << f.server_path;
    // 07111 covers setuid, setgid, sticky and every execute bit; a restored file must carry none
    // of them.
    EXPECT_EQ(got.st_mode & 07111, 0u) << f.server_path;
  }

  // Declared first, so it is destroyed last, after everything built from its clock and temp
  // directory.
  StateFixture fx_;
  std::unique_ptr<cloudsim::CloudSim> sim_;
  // A fresh key per test; the backup is encrypted with it and the context decrypts with it.
  core::crypto::Key key_ = core::crypto::generate_key();
  cloudsim::BuiltFixture fixture_;
  // Optional because the state is made in SetUp only after the config points at the simulator.
  std::optional<state::AppState> state_;
  fs::path source_;
  fs::path target_;
  std::vector<PlannedFile> files_;
  std::map<std::string, core::api::RestoreUrlResponse> responses_;
  DescriptorTable table_;
  // Holds references into state_; declared after it, so it is destroyed first.
  std::optional<RestoreFileContext> context_;
  ChunkBuffers buffers_;
};

TEST_F(RestoreFilesTest, RestoredFilesEqualTheOriginalsInBytesTimeAndReadOnlyState) {
  ASSERT_EQ(files_.size(), 4u);
  // More than two chunks, so chunk fetches can overlap within one file.
  ASSERT_GT(table_.at(file("/sub/big.bin").file_id).chunks.size(), 2u);
  // Four files on four threads share the counters and the target.
  std::vector<std::jthread> threads;
  std::vector<std::string> failures(files_.size());
  for (std::size_t i = 0; i < files_.size(); ++i) {
    threads.emplace_back([&, i] {
      // Each thread has its own buffers but shares the context's counters and target.
      ChunkBuffers own;
      auto done = restore_file(*context_, files_[i], own);
      if (!done) failures[i] = done.error();
    });
  }
  // Clearing the vector joins every jthread before the checks read failures or counters.
  threads.clear();
  for (std::size_t i = 0; i < files_.size(); ++i) EXPECT_EQ(failures[i], "") << files_[i].server_path;
  for (const auto& f : files_) expect_restored(f);
  EXPECT_TRUE(temporaries(target_).empty());
  // The counters are reached through pointers and loaded atomically, so every thread's increments
  // add into the same totals.
  EXPECT_EQ(context_->files_done->load(), 4u);
  EXPECT_EQ(context_->bytes_done->load(), context_->bytes_total);
  // The restore publishes a current operation of type "restore" named after the plan.
  const auto status = state_->current_operation();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->operation_type, "restore");
  EXPECT_EQ(status->backup_set_name, "Docs");
}

// Pipelines that share fewer second buffer pairs than there are of them: a
// file that finds none free goes with one body and one verified chunk, and
// every file still comes out whole.
TEST_F(RestoreFilesTest, PipelinesSharingFewSecondBuffersRestoreEveryFileWhole) {
  // With no second pair, or a single pair for four files, most pipelines find none free.
  for (const std::size_t pairs : {0u, 1u}) {
    SCOPED_TRACE(pairs);
    for (const auto& f : files_) fs::remove(f.destination);
    // Counters and destinations are reset so each round starts like a fresh restore.
    context_->files_done->store(0);
    context_->bytes_done->store(0);
    SecondBufferPool seconds(pairs);
    std::vector<ChunkBuffers> buffers(files_.size());
    std::vector<std::unique_ptr<ChunkPipeline>> pipelines;
    // Every pipeline owns its first buffers, and all of them borrow second pairs from the one
    // pool.
    for (auto& b : buffers) pipelines.push_back(std::make_unique<ChunkPipeline>(b, &seconds));
    std::vector<std::string> failures(files_.size());
    {
      std::vector<std::jthread> threads;
      for (std::size_t i = 0; i < files_.size(); ++i) {
        threads.emplace_back([&, i] {
          // Each file twice, so that a pair lent for the first goes back for the second.
          for (int round = 0; round < 2 && failures[i].empty(); ++round) {
            auto done = restore_file(*context_, files_[i], *pipelines[i]);
            if (!done) failures[i] = done.error();
          }
        });
      }
    }
    for (std::size_t i = 0; i < files_.size(); ++i) EXPECT_EQ(failures[i], "") << files_[i].server_path;
    for (const auto& f : files_) expect_restored(f);
    EXPECT_TRUE(temporaries(target_).empty());
    // file() returns a reference into files_, so pointer subtraction gives its index.
    const auto big = &file("/sub/big.bin") - files_.data();
    // last_depth reflects the big file's last restore: one deep when no pair exists, two when the
    // single pair was available.
    EXPECT_EQ(pipelines[static_cast<std::size_t>(big)]->last_depth(), pairs == 0 ? 1u : 2u);
  }
}

TEST_F(RestoreFilesTest, ChunkFaultsFailTheFileAndLeaveTheOldOneAlone) {
  // Keeps the stored body of big.bin's first chunk, so the faults differ from it in one controlled
  // way.
  const std::string stored = *sim_->stored_chunk_body(responses_.at(file("/sub/big.bin").file_id).chunks[0].chunk_id);
  std::string altered = stored;
  // Flipping bit 0x20 of the middle byte keeps the length but breaks decryption.
  altered[altered.size() / 2] ^= 0x20;
  struct Case {
    std::string name;
    ScriptedFault fault;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"one byte altered", ScriptedFault::answer("", "", 200, altered),
       "Decryption failed - data may be corrupted or wrong key"},
      {"not found", ScriptedFault::answer("", "", 404), "Download failed: 404 Not Found"},
      {"bigger than stated", ScriptedFault::answer("", "", 200, stored + std::string(100'000, 'x')),
       "Downloaded chunk payload is larger than expected"},
  };
  const auto& big = file("/sub/big.bin");
  // An existing destination that every failing case must leave unchanged.
  write_file(big.destination, "old content");
  for (const auto& c : cases) {
    // Only this case's fault is active; with times left at 0 it answers every fetch, so retries
    // cannot get past it.
    sim_->clear_faults();
    strike_chunk("/sub/big.bin", c.fault);
    auto restored = restore(big);
    ASSERT_FALSE(restored) << c.name;
    EXPECT_EQ(restored.error(), c.error) << c.name;
    EXPECT_EQ(read_text(big.destination), "old content") << c.name;
    EXPECT_TRUE(temporaries(target_).empty()) << c.name;
  }
  // The other files of the restore are not held up by the one that failed.
  EXPECT_TRUE(restore(file("/a.txt")));
  expect_restored(file("/a.txt"));
}

// Storage answers 429, 5xx or resets under load: a chunk is fetched again
// three times, paused, before the file fails.
TEST_F(RestoreFilesTest, TransientChunkFaultsAreTriedAgainAThirdTimeAtMost) {
  struct Case {
    std::string name;
    ScriptedFault fault;
    std::size_t times;  // 0: every fetch
    std::string error;  // empty: the file is restored
  };
  // A 503 carrying a two-second Retry-After; the check at the end confirms the pause waited at
  // least that long.
  auto retry_after = ScriptedFault::answer("", "", 503, "busy");
  retry_after.headers = {{"Retry-After", "2"}};
  const std::vector<Case> cases = {
      {"503 with Retry-After once", retry_after, 1, ""},
      {"500 three times", ScriptedFault::answer("", "", 500), 3, ""},
      {"a reset once", ScriptedFault::reset_mid_body("", "", 10), 1, ""},
      {"500 every time", ScriptedFault::answer("", "", 500), 0, "Download failed: 500 Internal Server Error"},
  };
  const auto& big = file("/sub/big.bin");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->clear_faults();
    sim_->clear_requests();
    // Removing the destination lets the failing case check that nothing was created.
    fs::remove(big.destination);
    strike_chunk("/sub/big.bin", c.fault, 0, c.times);
    // The storage client pauses on fx_.clock, so the elapsed time measured here is the time the
    // retries waited.
    const auto before = fx_.clock.steady_now();
    auto restored = restore(big);
    if (c.error.empty()) {
      ASSERT_TRUE(restored) << restored.error();
      expect_restored(big);
    } else {
      ASSERT_FALSE(restored);
      EXPECT_EQ(restored.error(), c.error);
      EXPECT_FALSE(fs::exists(big.destination));
    }
    // The waits are bounded: at most 5 s each, three of them.
    EXPECT_LE(fx_.clock.steady_now() - before, std::chrono::seconds(15));
    // Only the one-shot 503 case carries Retry-After.
    if (c.times == 1 && c.fault.status == 503) {
      EXPECT_GE(fx_.clock.steady_now() - before, std::chrono::seconds(2)) << "Retry-After is honoured";
    }
  }
}

// The file's data is flushed once, before the rename; a failing flush fails
// the file and leaves the one already there as it was.
TEST_F(RestoreFilesTest, FailingFlushBeforeTheRenameLeavesTheOldFileAlone) {
  const auto& big = file("/sub/big.bin");
  write_file(big.destination, "old content");
  recording::RecordingFileLayer layer;
  // Routes file operations through a layer that records them and can fail them.
  context_->files = &layer;
  std::string seen_at_flush;
  // Captures what the destination holds when the flush runs, then returns true to make the flush
  // fail.
  layer.fail_sync = [&](std::size_t) {
    seen_at_flush = read_text(big.destination);
    return true;
  };
  auto restored = restore(big);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error(), core::IoError::from_os(EIO).message());
  // Only the failing flush was recorded; nothing reached the layer after it.
  EXPECT_EQ(layer.events().size(), 1u);
  EXPECT_EQ(seen_at_flush, "old content");
  EXPECT_EQ(read_text(big.destination), "old content");
  EXPECT_TRUE(temporaries(target_).empty());

  recording::RecordingFileLayer passing;
  context_->files = &passing;
  // Reads the destination just before the temporary replaces it, to prove the flush happened while
  // the old file was still in place.
  passing.before_rename = [&](const fs::path&) { seen_at_flush = read_text(big.destination); };
  ASSERT_TRUE(restore(big));
  EXPECT_EQ(passing.count(recording::FileEvent::Kind::Sync), 1u);
  EXPECT_EQ(seen_at_flush, "old content") << "flushed before the rename";
  // order_faults finds nothing wrong in the recorded order of operations.
  EXPECT_EQ(recording::order_faults(passing.events()), std::vector<std::string>{});
  expect_restored(big);
}

TEST_F(RestoreFilesTest, TheFirstFailingChunkNamesTheFailureWhileLaterOnesAreInFlight) {
  const auto& big = file("/sub/big.bin");
  const auto& chunks = responses_.at(big.file_id).chunks;
  // Chunks 1 and 2 must both exist for the two faults below.
  ASSERT_GE(chunks.size(), 3u);
  // Corrupts chunk 1, the second chunk, for the cases that need an altered body.
  std::string altered = *sim_->stored_chunk_body(chunks[1].chunk_id);
  altered[altered.size() / 2] ^= 0x20;
  const std::string decryption = "Decryption failed - data may be corrupted or wrong key";
  const std::string not_found = "Download failed: 404 Not Found";
  struct Case {
    std::string name;
    ScriptedFault second, third;
    std::string error;
  };
  // The expected error is always chunk 1's, whichever of chunks 1 and 2 fails first.
  const std::vector<Case> cases = {
      {"second altered, third missing", ScriptedFault::answer("", "", 200, altered),
       ScriptedFault::answer("", "", 404), decryption},
      {"second missing, third altered", ScriptedFault::answer("", "", 404),
       ScriptedFault::answer("", "", 200, altered), not_found},
  };
  write_file(big.destination, "old content");
  // One pipeline for every round: a failed file leaves it ready for the next.
  ChunkPipeline pipeline(buffers_);
  for (const auto& c : cases) {
    sim_->clear_faults();
    strike_chunk("/sub/big.bin", c.second, 1);
    strike_chunk("/sub/big.bin", c.third, 2);
    // The same pipeline serves each failed round and then the final successful one.
    auto restored = restore_file(*context_, big, pipeline);
    ASSERT_FALSE(restored) << c.name;
    EXPECT_EQ(restored.error(), c.error) << c.name;
    EXPECT_EQ(read_text(big.destination), "old content") << c.name;
    EXPECT_TRUE(temporaries(target_).empty()) << c.name;
  }
  sim_->clear_faults();
  auto restored = restore_file(*context_, big, pipeline);
  ASSERT_TRUE(restored) << restored.error();
  expect_restored(big);
}

TEST_F(RestoreFilesTest, ExpiringDownloadAccessIsRenewedBeforeTheFetch) {
  // The URLs lapse at the service; our clock sees the expiry within the margin.
  ASSERT_TRUE(sim_->advance(std::chrono::seconds{1000}));
  // Our clock stops exactly kRenewalMargin short of the 900 s expiry, so restore_file treats the
  // descriptor as about to expire and renews it before any fetch.
  fx_.clock.advance(std::chrono::seconds{900} - kRenewalMargin);
  const auto& big = file("/sub/big.bin");
  auto restored = restore(big);
  ASSERT_TRUE(restored) << restored.error();
  expect_restored(big);
  // One renewal: the renewed descriptor expires 900 s after the service's new now.
  EXPECT_EQ(sim_->requests_to("POST", kRenewRoute).size(), 1u);
}

// The simulator waits on our clock, so a delayed chunk is a fetch that took that long.
class SlowFetchTest : public RestoreFilesTest {
  void configure(cloudsim::SimOptions& options) override {
    // With the shared clock, a delayed answer advances fx_.clock as if the fetch took that long.
    options.clock = &fx_.clock;
    // A year-long URL lifetime means expiry never triggers a renewal here.
    options.model.download_url_lifetime = std::chrono::hours(24 * 365);
  }
};

TEST_F(SlowFetchTest, AFetchOutlastingTheRenewalPeriodRenewsForTheNextChunks) {
  const auto& big = file("/sub/big.bin");
  table_.at(big.file_id).expires_at.reset();  // no expiry: only a long fetch renews
  ASSERT_TRUE(restore(big));
  // A normal restore takes far less than kRenewalPeriod, so it makes no renewal.
  EXPECT_TRUE(sim_->requests_to("POST", kRenewRoute).empty());

  // Delaying the first chunk one second past kRenewalPeriod forces exactly one renewal before the
  // remaining chunks.
  strike_chunk("/sub/big.bin", ScriptedFault::delayed("", "", kRenewalPeriod + std::chrono::seconds{1}));
  auto restored = restore(big);
  ASSERT_TRUE(restored) << restored.error();
  expect_restored(big);
  EXPECT_EQ(sim_->requests_to("POST", kRenewRoute).size(), 1u);
}

TEST_F(RestoreFilesTest, RenewalAcceptsOnlyTheSameContent) {
  const auto& big = file("/sub/big.bin");
  const RestoreDescriptor& current = table_.at(big.file_id);
  // Copies the original response, applies one change and serialises it as the body the simulator
  // returns for the renewal.
  const auto answer_with = [&](const std::function<void(core::api::RestoreUrlResponse&)>& change) {
    core::api::RestoreUrlResponse r = responses_.at(big.file_id);
    change(r);
    return core::json::to_text(r);
  };
  struct Case {
    std::string name;
    std::string body;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"new urls, ids and expiry",
       answer_with([](auto& r) {
         // An unparseable expiry is accepted and leaves the renewed descriptor without expires_at.
         r.expires_at = "not a time";
         for (auto& c : r.chunks) {
           c.url += "&again=1";
           // URLs and chunk ids may change on renewal; only the integrity metadata must stay the
           // same.
           c.chunk_id = "other";
         }
       }),
       ""},
      {"other mtime", answer_with([](auto& r) { r.mtime = *r.mtime + 1; }),
       "Restore integrity metadata changed while renewing download access"},
      {"other mode", answer_with([](auto& r) { r.mode = "0600"; }),
       "Restore integrity metadata changed while renewing download access"},
      {"other chunk hash", answer_with([](auto& r) { r.chunks[1].hash = std::string(64, 'a'); }),
       "Restore integrity metadata changed while renewing download access"},
      {"other size", answer_with([](auto& r) { r.size += 1; }), "Restore file size differs from snapshot listing"},
      {"gap", answer_with([](auto& r) { r.chunks[1].offset += 1; }), "Invalid restore chunk coverage"},
  };
  for (const auto& c : cases) {
    sim_->clear_faults();
    // The scripted body answers the renewal POST in place of the simulator model.
    sim_->add_fault(ScriptedFault::answer("POST", std::string(kRenewRoute), 200, c.body));
    auto renewed = renew_download_access(*state_, *operation_client(*state_), big.file_id, current);
    if (c.error.empty()) {
      ASSERT_TRUE(renewed) << c.name << ": " << renewed.error();
      EXPECT_FALSE(renewed->expires_at) << c.name;
      EXPECT_NE(renewed->chunks[0].url, current.chunks[0].url) << c.name;
    } else {
      ASSERT_FALSE(renewed) << c.name;
      EXPECT_EQ(renewed.error(), c.error) << c.name;
    }
  }
  sim_->clear_faults();
  // A body that is not JSON fails with a parse error that names the request.
  sim_->add_fault(ScriptedFault::answer("POST", std::string(kRenewRoute), 200, "<html>"));
  auto garbled = renew_download_access(*state_, *operation_client(*state_), big.file_id, current);
  ASSERT_FALSE(garbled);
  EXPECT_TRUE(garbled.error().starts_with("Invalid response: Failed to parse response from ")) << garbled.error();

  // With no refresh token, operation_client fails before sending any request.
  state_->fields().refresh_token_cell->set(std::nullopt);
  sim_->clear_requests();
  EXPECT_EQ(operation_client(*state_).error(), "Not authenticated");
  EXPECT_TRUE(sim_->requests().empty());
}

TEST_F(RestoreFilesTest, CancelMidFileLeavesNoTemporaryAndTheOldFileUntouched) {
  const auto& big = file("/sub/big.bin");
  write_file(big.destination, "old content");
  // Gives the context a batch stop flag, so the loop can raise either flag.
  context_->batch_stop = std::make_shared<std::atomic<bool>>(false);
  // The user's cancel, and the worker's stop after another file of the batch failed.
  for (std::atomic<bool>* flag : {&state_->fields().cancel_requested, context_->batch_stop.get()}) {
    sim_->clear_faults();
    ScriptedFault hold = ScriptedFault::hold("GET", std::string(kStorageRoute));
    // The first chunk GET goes through and is written to the temporary; the second is held open.
    hold.on_call = 2;  // the first chunk is written, the second never arrives
    sim_->add_fault(hold);
    std::expected<void, std::string> outcome;
    std::atomic<bool> ended{false};
    std::jthread worker([&] {
      outcome = restore(big);
      ended = true;
    });
    while (sim_->held_calls() == 0 && !ended) std::this_thread::yield();
    ASSERT_FALSE(ended) << (outcome ? std::string("restored") : outcome.error());
    // Mid-file there is exactly one temporary, which the cancel must remove.
    ASSERT_EQ(temporaries(target_).size(), 1u);
    *flag = true;
    // The restore is joined while the simulator still holds the call; the holds are released only
    // afterwards.
    worker.join();
    sim_->release_holds();
    // The released call must be gone before the next round counts held calls.
    while (sim_->held_calls() != 0) std::this_thread::yield();
    *flag = false;
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "Restore cancelled");
    EXPECT_EQ(read_text(big.destination), "old content");
    EXPECT_TRUE(temporaries(target_).empty());
  }
  // A cancel before the step touches nothing, not even the parent folder.
  state_->fields().cancel_requested = true;
  // Removing sub lets the check below see whether the restore created the parent folder.
  fs::remove_all(target_ / "sub");
  EXPECT_EQ(restore(big).error(), "Restore cancelled");
  EXPECT_FALSE(fs::exists(target_ / "sub"));
}

TEST_F(RestoreFilesTest, LinksInTheTargetRedirectNothing) {
  const fs::path outside = fx_.tmp.path() / "outside";
  fs::create_directories(outside);
  // Planted before the restore.
  fs::create_symlink(outside, target_ / "sub");
  EXPECT_EQ(restore(file("/sub/big.bin")).error(), "Restore destination contains a reparse point");
  fs::remove(target_ / "sub");
  // Swapped in between two files of the same folder.
  ASSERT_TRUE(restore(file("/sub/big.bin")));
  fs::rename(target_ / "sub", fx_.tmp.path() / "moved");
  fs::create_symlink(outside, target_ / "sub");
  EXPECT_EQ(restore(file("/sub/locked.txt")).error(), "Restore destination contains a reparse point");
  // Neither attempt wrote anything through the link.
  EXPECT_TRUE(fs::is_empty(outside));

  // Destinations that leave the target lexically are refused before anything is created.
  for (const fs::path& escape : {target_ / ".." / "escape.txt", fx_.tmp.path() / "escape.txt",
                                 target_ / "a" / ".." / ".." / "escape.txt"}) {
    PlannedFile planned = file("/a.txt");
    planned.destination = escape;
    EXPECT_EQ(restore(planned).error(), "Server returned a restore path outside the target directory") << escape;
  }
  EXPECT_FALSE(fs::exists(fx_.tmp.path() / "escape.txt"));
}

TEST_F(RestoreFilesTest, ModeMtimeAndDescriptorFaults) {
  struct Case {
    std::string name;
    std::function<void(RestoreDescriptor&)> change;
    std::string error;           // empty: restored
    // Only the owner write bit is compared, so the umask cannot change the outcome.
    mode_t write_bits = 0200;    // of the restored file (umask 022 assumed off: owner bit only checked)
    std::int64_t mtime = 0;
  };
  const std::vector<Case> cases = {
      {"0444", [](auto& d) { d.mode = "0444"; }, "", 0},
      {"444", [](auto& d) { d.mode = "444"; }, "", 0},
      {"+644", [](auto& d) { d.mode = "+644"; }, "", 0200},
      {"setuid and execute", [](auto& d) { d.mode = "6755"; }, "", 0200},
      {"-644", [](auto& d) { d.mode = "-644"; }, "invalid digit found in string"},
      {"empty mode", [](auto& d) { d.mode = ""; }, "cannot parse integer from empty string"},
      {"eleven sevens", [](auto& d) { d.mode = "77777777777"; }, "number too large to fit in target type"},
      {"negative mtime", [](auto& d) { d.mtime = -5; }, "", 0200, 0},
      {"size off by one", [](auto& d) { d.size += 1; }, "Restore file size differs from snapshot listing"},
      {"upper-case file hash",
       [](auto& d) {
         // Coverage checks accept upper-case hex, as the "tiled" case further down shows, but the
         // whole-file comparison does not.
         for (auto& c : *d.hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       "Restored file integrity mismatch"},
  };
  const auto& a = file("/a.txt");
  for (const auto& c : cases) {
    fs::remove(a.destination);
    // Saves and restores the descriptor so each case starts from the original.
    RestoreDescriptor saved = table_.at(a.file_id);
    c.change(table_.at(a.file_id));
    auto restored = restore(a);
    table_.at(a.file_id) = saved;
    if (!c.error.empty()) {
      ASSERT_FALSE(restored) << c.name;
      EXPECT_EQ(restored.error(), c.error) << c.name;
      // A failing case leaves no file behind.
      EXPECT_FALSE(fs::exists(a.destination)) << c.name;
      continue;
    }
    ASSERT_TRUE(restored) << c.name << ": " << restored.error();
    const auto st = stat_of(a.destination);
    EXPECT_EQ(st.st_mode & 0200, c.write_bits) << c.name;
    EXPECT_EQ(st.st_mode & 07111, 0u) << c.name;
    if (c.name == "negative mtime") {
      EXPECT_EQ(st.st_mtim.tv_sec, c.mtime);
    }
  }
  EXPECT_TRUE(temporaries(target_).empty());

  // A destination without write bits (a read-only file restored before) is replaced by the backed-up version.
  write_file(a.destination, "older");
  ::chmod(a.destination.c_str(), 0444);
  ASSERT_TRUE(restore(a));
  expect_restored(a);
  EXPECT_TRUE(temporaries(target_).empty());

  // A file the table does not know fails after its parent folder was made.
  PlannedFile unknown{"no-such-id", "/new/x.txt", target_ / "new" / "x.txt", 1};
  EXPECT_EQ(restore(unknown).error(), "Missing restore descriptor");
  EXPECT_TRUE(fs::is_directory(target_ / "new"));
}

TEST(RestoreDescriptor, CoverageCheck) {
  const std::string hash(64, 'a');
  const auto descriptor = [&](std::uint64_t size, std::vector<std::pair<std::uint64_t, std::uint64_t>> chunks,
                              std::optional<std::string> h) {
    RestoreDescriptor d;
    d.size = size;
    d.hash = std::move(h);
    // Only offset and length vary between chunks.
    for (auto [offset, length] : chunks) d.chunks.push_back({"u", std::nullopt, {}, offset, length});
    return d;
  };
  struct Case {
    std::string name;
    RestoreDescriptor d;
    std::uint64_t listed;
    std::string error;  // empty: passes
  };
  // Example: "tiled" covers 0+4=4, and the next chunk starts at 4 and ends at 4+6=10, the size.
  // "gap" starts at 5 instead of 4, "overlap" at 3, and "short" stops at 4 of 10.
  const std::vector<Case> cases = {
      {"empty file", descriptor(0, {}, hash), 0, ""},
      {"tiled", descriptor(10, {{0, 4}, {4, 6}}, std::string(64, 'F')), 10, ""},
      {"listed size differs", descriptor(10, {{0, 10}}, hash), 11, "Restore file size differs from snapshot listing"},
      {"gap", descriptor(10, {{0, 4}, {5, 5}}, hash), 10, "Invalid restore chunk coverage"},
      {"overlap", descriptor(10, {{0, 4}, {3, 7}}, hash), 10, "Invalid restore chunk coverage"},
      {"empty chunk", descriptor(10, {{0, 0}, {0, 10}}, hash), 10, "Invalid restore chunk coverage"},
      {"not at 0", descriptor(10, {{1, 9}}, hash), 10, "Invalid restore chunk coverage"},
      {"overflow", descriptor(10, {{0, 4}, {4, UINT64_MAX}}, hash), 10, "Restore chunk size overflow"},
      {"past the end", descriptor(10, {{0, 4}, {4, 7}}, hash), 10, "Restore chunk exceeds file size"},
      {"short", descriptor(10, {{0, 4}}, hash), 10, "Incomplete restore chunk coverage"},
      {"no hash", descriptor(0, {}, std::nullopt), 0, "Missing or invalid whole-file hash"},
      {"63 digits", descriptor(0, {}, std::string(63, 'a')), 0, "Missing or invalid whole-file hash"},
      {"65 digits", descriptor(0, {}, std::string(65, 'a')), 0, "Missing or invalid whole-file hash"},
      {"not hex", descriptor(0, {}, std::string(63, 'a') + "g"), 0, "Missing or invalid whole-file hash"},
  };
  for (const auto& c : cases) {
    const auto checked = check_chunk_coverage(c.d, c.listed);
    EXPECT_EQ(checked ? std::string() : checked.error(), c.error) << c.name;
  }
}

TEST(RestoreDescriptor, ExpiryIsReadAsUtc) {
  core::api::RestoreUrlResponse r;
  // The +01:00 offset means the UTC instant is one hour before the written clock time.
  r.expires_at = "2024-03-01T12:00:00+01:00";
  const auto d = restore_descriptor_from_response(r);
  ASSERT_TRUE(d.expires_at);
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*d.expires_at), 1'709'290'800);
  r.expires_at = "yesterday";
  // An unparseable expiry gives no expires_at rather than an error.
  EXPECT_FALSE(restore_descriptor_from_response(r).expires_at);
}

}  // namespace
}  // namespace ormavel::daemon::restore
