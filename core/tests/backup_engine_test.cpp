/*
 * Drives the backup engine end to end against an in-process cloud simulator and checks the
 * outcomes through the simulator's request log. The EngineTest fixture starts the simulator,
 * completes device sign-in, stores the master key, creates a manual backup set over a fresh root
 * folder, and builds an API client. Each test then writes files, runs the engine, and inspects the
 * logged requests: status PATCHes, storage PUTs, plan POSTs and manifest bodies. The fixture's
 * request hook can raise the shared cancel flag or edit files while a run is in progress. Further
 * tests pace uploads with a rate limiter on manual clocks, and one re-executes this binary as a
 * child process that is killed mid-transfer.
 */
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "log_capture.h"
#include "ormavel/cloudsim/cloud_sim.h"
#include "ormavel/core/api/endpoints.h"
#include "ormavel/core/backup/engine.h"
#include "ormavel/core/backup/upload.h"
#include "ormavel/core/chunking/codec.h"
#include "ormavel/core/crypto/digest.h"
#include "ormavel/core/crypto/keys.h"
#include "ormavel/core/crypto/seal.h"
#include "ormavel/core/encoding.h"
#include "ormavel/core/journal/journal.h"
#include "file_probe.h"
#include "test_dir.h"

namespace ormavel::core::backup {
namespace {

namespace fs = std::filesystem;
using cloudsim::CloudSim;
using cloudsim::ScriptedFault;

// Route patterns for counting logged requests and for aiming scripted faults, so each test can
// match requests by route.
constexpr std::string_view kPlanRoute = "/snapshots/:snapshot_id/chunks/plan";
constexpr std::string_view kStorageRoute = "/storage/chunks/:chunk_id";

// A linear congruential generator gives deterministic bytes, so equal size and seed always give
// equal content, which the duplicate-file and edit tests rely on. Only the top eight bits of each
// state are kept, because the low bits of such a generator repeat with short periods. Example:
// seed 0 steps to 1013904223, whose top byte is 60.
std::string pseudo_random(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  for (auto& c : out) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return out;
}

// Reads in binary mode so that the bytes compare exactly with what was written and with decoded
// chunks.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A clock for whole runs: a sleep that cannot be stopped (a pacing wait) ends
// at once with the clock moved to its deadline, counted from the sleeper's
// last reading; a sleep that can be stopped (the heartbeat) lasts until the
// stop. Each reading on the ticking thread first moves the clock by `tick`.
class RunClock final : public Clock {
 public:
  // With a zero tick, readings never move the clock, and only sleeps do.
  explicit RunClock(Duration tick = {}) : tick_(tick) {}
  // Before this is called, ticking_ holds a default id that matches no thread, so no reading
  // ticks.
  void tick_on_this_thread() { ticking_ = std::this_thread::get_id(); }

  // Wall readings add a fixed base to the elapsed time, but they neither tick nor record
  // last_seen_.
  WallTime wall_now() const override { return WallTime{std::chrono::seconds{1'700'000'000}} + read(false); }
  // Steady readings tick on the chosen thread and record the caller's last reading.
  SteadyTime steady_now() const override { return SteadyTime{} + read(true); }
  // A stoppable sleep waits on the condition variable with a predicate that is never true, so only
  // the stop request wakes it. It returns false because the sleep was cut short. An unstoppable
  // sleep returns at once and moves the clock to the sleeper's deadline, but never backwards.
  // Example: a thread read 2 s and sleeps 500 ms while another has already pushed the clock to 3
  // s, so the clock stays at 3 s. Concurrent pacing waits therefore overlap instead of adding up.
  bool sleep_for(Duration duration, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    if (stop.stop_possible()) {
      stopped_.wait(lock, stop, [] { return false; });
      return false;
    }
    elapsed_ = std::max(elapsed_, last_seen_ + duration);
    return true;
  }
  // The total time the run took on this clock, read by the pacing test.
  Duration elapsed() const {
    std::lock_guard lock(mutex_);
    return elapsed_;
  }

 private:
  // Reads are const but advance shared state, which is why elapsed_ is mutable and guarded by the
  // mutex.
  Duration read(bool steady) const {
    std::lock_guard lock(mutex_);
    if (steady && std::this_thread::get_id() == ticking_) elapsed_ += tick_;
    if (steady) last_seen_ = elapsed_;
    return elapsed_;
  }

  // The amount the ticking thread's steady readings add each time.
  const Duration tick_;
  std::thread::id ticking_;
  mutable std::mutex mutex_;
  // Notified only through the stop token passed to the wait.
  std::condition_variable_any stopped_;
  mutable Duration elapsed_{0};
  // Each thread's own last steady reading, so a sleep counts from when that thread last looked and
  // not from another thread's reading.
  static thread_local Duration last_seen_;
};

// The static thread_local member needs this out-of-class definition.
thread_local Clock::Duration RunClock::last_seen_{0};

class EngineTest : public testing::Test {
 protected:
  // The order matters: the simulator must run before sign-in, the tokens are needed to store the
  // key and create the set, and the set id is used by every run. A failed ASSERT here ends the
  // setup, and the test body does not run.
  void SetUp() override {
    cloudsim::SimOptions options;
    // The checks read the bodies of a whole run's requests.
    options.logged_body_requests = std::size_t{1} << 20;
    options.logged_body_bytes = std::size_t{1} << 30;
    // Runs on the simulator's threads for every request. The lock is needed because tests swap
    // cancel_on_ and also_on_request_ between runs. The flag is raised only when both the method
    // and the path part match.
    options.on_request = [this](std::string_view method, std::string_view path) {
      std::lock_guard lock(hook_mutex_);
      if (cancel_on_ && path.find(cancel_on_->second) != std::string_view::npos &&
          method == cancel_on_->first) {
        cancel_.store(true);
      }
      if (also_on_request_) also_on_request_(method, path);
    };
    // The simulator must start before the model and URLs it exposes can be used.
    auto sim = CloudSim::start(std::move(options));
    ASSERT_TRUE(sim) << sim.error();
    sim_ = std::move(*sim);
    auto& model = sim_->model();
    // Device sign-in: start, approve as the user, then poll for tokens.
    auto started = model.start_device_auth({"Test PC", "windows", "1.0", "fp"});
    ASSERT_TRUE(started);
    ASSERT_TRUE(sim_->approve_device(started->user_code));
    auto tokens = model.poll_device_auth({started->device_code});
    ASSERT_TRUE(tokens);
    // An empty token is used when none was issued; the later asserts would then fail.
    access_ = tokens->access_token.value_or("");
    // Registers the master key under its id so that the set can reference it.
    ASSERT_TRUE(model.put_key(access_, crypto::cmk_id(key_), {base64_encode(key_.bytes())}));
    api::CreateRemoteBackupSet set;
    set.device_id = tokens->device_id.value_or("");
    set.name = "Docs";
    // The set backs up only the fixture's root folder.
    set.paths = {root().string()};
    set.schedule.mode = "manual";
    set.encryption.client_master_key_id = crypto::cmk_id(key_);
    auto created = model.create_backup_set(access_, set);
    ASSERT_TRUE(created);
    set_id_ = created->id;
    auto client = api::new_api_client(sim_->api_url());
    ASSERT_TRUE(client);
    // The client carries both tokens for the engine's calls.
    client_ = client->with_tokens(access_, tokens->refresh_token.value_or(""));
    // The root is created after the set refers to it, and before any test writes into it.
    fs::create_directories(root());
  }

  fs::path root() const { return dir_ / "Docs"; }

  // Builds an engine that shares the fixture's cancel flag and uses tiny chunk sizes: least 64,
  // largest 1024 bytes. Small files therefore split into many chunks. The journal lives under the
  // test directory so that each test starts with none pending.
  BackupEngine engine(std::size_t concurrency = 4) const {
    BackupEngine e(*client_, key_, &cancel_);
    chunking::EngineSettings settings;
    settings.chunker = {64, 256, 1024};
    settings.max_concurrent_uploads = concurrency;
    e.set_settings(settings);
    e.set_journal_dir(dir_ / "pending");
    return e;
  }

  // Backs up the root, excluding "*.tmp". When the previous manifest record is passed, the engine
  // can tell whether anything changed. progress_ stays null unless a test sets it.
  std::expected<UploadOutcome, EngineError> run(std::optional<std::string> last = std::nullopt,
                                                std::size_t concurrency = 4) {
    return run_backup_engine(engine(concurrency), set_id_, {{root()}, {"*.tmp"}, std::move(last)},
                             progress_);
  }

  // Matched against later requests by the fixture's hook; replaces any earlier trigger.
  void cancel_when(std::string method, std::string path_part) {
    std::lock_guard lock(hook_mutex_);
    cancel_on_ = {std::move(method), std::move(path_part)};
  }

  // The number of logged requests for the method and route since the last clear.
  std::size_t count(std::string_view method, std::string_view route) const {
    return sim_->requests_to(method, route).size();
  }

  // The statuses that the run's restore points went through.
  std::vector<std::string> statuses() const {
    // Each PATCH body is searched for the status field. The value starts 10 characters after the
    // match, which is the length of the quoted key, its colon and the opening quote, and it ends
    // at the next quote.
    std::vector<std::string> out;
    for (const auto& r : sim_->requests_to("PATCH", "/snapshots/:snapshot_id")) {
      const auto at = r.body.find("\"status\":\"");
      out.push_back(r.body.substr(at + 10, r.body.find('"', at + 10) - at - 10));
    }
    return out;
  }

  // Every chunk of every file under the root is stored, and its body opens
  // with the key to exactly the file's bytes.
  void expect_stored_and_readable(const fs::path& file) {
    const auto chunks = chunking::chunk_file({64, 256, 1024}, file, {});
    ASSERT_TRUE(chunks);
    api::ChunkPlanRequest request;
    for (const auto& c : chunks->chunks) request.chunks.push_back({fmt::format("{}", c.offset), c.hash, c.length});
    auto point = sim_->model().create_restore_point(access_, set_id_, {uuid(), "2026-01-01T00:00:00+00:00", "full", {}});
    ASSERT_TRUE(point);
    auto plan = sim_->model().plan_chunks(access_, point->id, request);
    ASSERT_TRUE(plan);
    ASSERT_TRUE(plan->upload.empty()) << file;
    const std::string bytes = read_file(file);
    for (const auto& existing : plan->existing) {
      const auto body = sim_->stored_chunk_body(existing.chunk_id);
      ASSERT_TRUE(body) << existing.chunk_id;
      const auto digest = from_hex(existing.hash);
      const crypto::Key chunk_key = crypto::derive_chunk_key(key_, *digest);
      const Bytes raw(body->begin(), body->end());
      auto opened = crypto::open_chunk(chunk_key.bytes(), std::span(raw).first(12), std::span(raw).subspan(12));
      ASSERT_TRUE(opened);
      auto plain = chunking::decode_chunk(*opened, existing.size, std::nullopt, chunking::kRestoreDecodeLimit);
      ASSERT_TRUE(plain);
      const std::uint64_t offset = std::stoull(existing.local_id);
      EXPECT_EQ(std::string(plain->begin(), plain->end()), bytes.substr(offset, existing.size)) << file;
    }
  }

  // Ids differ only by a process-wide counter, so each call within a run gives a fresh one.
  static std::string uuid() {
    static std::atomic<int> n{0};
    return fmt::format("00000000-0000-4000-8000-{:012}", ++n);
  }

  // The hook's members outlive the simulator, whose threads call the hook.
  std::mutex hook_mutex_;
  // The method and path part whose request raises the cancel flag.
  std::optional<std::pair<std::string, std::string>> cancel_on_;
  // An extra per-test action on each request, such as editing a file during a run.
  std::function<void(std::string_view method, std::string_view path)> also_on_request_;
  // Mutable because the const engine() hands out its address.
  mutable std::atomic<bool> cancel_{false};
  // Declared before sim_ so the directory outlives the simulator.
  TestDir dir_;
  std::unique_ptr<CloudSim> sim_;
  // A fresh key for each test, so stored chunks from other tests cannot be opened with it.
  crypto::Key key_ = crypto::generate_key();
  std::string access_;
  std::string set_id_;
  // Optional because the client can only be built after the simulator reports its URL.
  std::optional<api::ApiClient> client_;
  // Null unless a test wants progress messages.
  std::shared_ptr<ProgressChannel> progress_;
};

TEST_F(EngineTest, TreeBacksUpToACompletedRestorePointEveryBodyReadable) {
  write_file(root() / "a" / "b" / "deep.txt", "nested text that is long enough for a chunk or two");
  write_file(root() / "empty.txt", "");
  write_file(root() / "big.bin", pseudo_random(5000, 1));  // larger than the largest chunk
  write_file(root() / "same1.bin", pseudo_random(3000, 7));
  write_file(root() / "same2.bin", pseudo_random(3000, 7));
  write_file(root() / "žlté ñame.txt", "non-ascii");
  write_file(root() / "skip.tmp", "excluded");

  // Files: 50 + 0 + 5000 + 3000 + 3000 + 9 bytes across six files; the .tmp file is excluded. The
  // empty file counts as a file but adds no bytes.
  auto outcome = run();
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_FALSE(outcome->unchanged);
  EXPECT_EQ(outcome->total_files, 6u);
  EXPECT_EQ(outcome->total_bytes, 50u + 5000 + 6000 + 9);
  // One PATCH marks the restore point uploading and one marks it completed.
  EXPECT_EQ(statuses(), (std::vector<std::string>{"uploading", "completed"}));
  ASSERT_TRUE(outcome->manifest_record);
  // The record begins with the new snapshot's id and a colon.
  EXPECT_TRUE(outcome->manifest_record->starts_with(outcome->snapshot_id + ":"));
  EXPECT_EQ(count("POST", "/snapshots/:snapshot_id/manifest"), 1u);
  // The duplicate file's chunks went up once: one PUT per stored content.
  std::set<std::string> targets;
  // Distinct paths equal the PUT count, so no chunk id was sent twice even though two files share
  // content.
  for (const auto& put : sim_->requests_to("PUT", kStorageRoute)) targets.insert(put.path);
  EXPECT_EQ(targets.size(), count("PUT", kStorageRoute));
  for (const auto* name : {"a/b/deep.txt", "big.bin", "same1.bin", "žlté ñame.txt"}) {
    expect_stored_and_readable(root() / name);
  }
  // The manifest lists paths under "/Docs", omits the excluded file, and records intermediate
  // folders as directories.
  const auto manifest = sim_->requests_to("POST", "/snapshots/:snapshot_id/manifest").at(0).body;
  EXPECT_EQ(manifest.find("skip.tmp"), std::string::npos);
  EXPECT_NE(manifest.find("\"path\":\"/Docs/a/b\",\"type\":\"directory\""), std::string::npos);
  // After a successful run, no pending journal file is left behind.
  for (const auto& entry : fs::directory_iterator(dir_ / "pending")) {
    EXPECT_NE(entry.path().extension(), ".pending") << "the journal is cleared";
  }
}

TEST_F(EngineTest, UnchangedRunIsSkippedAndAnEditUploadsOnlyItsChangedChunks) {
  write_file(root() / "big.bin", pseudo_random(20'000, 3));
  write_file(root() / "note.txt", "unchanged note");
  auto first = run();
  ASSERT_TRUE(first) << first.error().message();
  const std::size_t puts_first = count("PUT", kStorageRoute);

  // Passing the first run's record lets the engine compare the tree and skip an unchanged run.
  auto second = run(first->manifest_record);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(second->unchanged);
  // A skipped run reports no snapshot id and keeps the earlier record for the next comparison.
  EXPECT_EQ(second->snapshot_id, "");
  EXPECT_EQ(second->manifest_record, first->manifest_record);
  EXPECT_EQ(count("PUT", kStorageRoute), puts_first);
  // The restore point of the skipped run ends as "skipped", not "completed".
  EXPECT_EQ(statuses().back(), "skipped");

  std::string edited = pseudo_random(20'000, 3);
  // Flipping one byte in the middle changes only the content-defined chunks that cover it, so at
  // most three are new.
  edited[10'000] ^= 0x55;
  write_file(root() / "big.bin", edited);
  auto third = run(second->manifest_record);
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_FALSE(third->unchanged);
  EXPECT_GE(third->uploaded_chunks, 1u);
  EXPECT_LE(third->uploaded_chunks, 3u);  // only the chunks around the edit
  // Every new chunk costs exactly one PUT on top of the first run's.
  EXPECT_EQ(count("PUT", kStorageRoute), puts_first + third->uploaded_chunks);
  expect_stored_and_readable(root() / "big.bin");
}

TEST_F(EngineTest, StorageFaults) {
  // renewals is the number of extra plan requests a case costs beyond the first; error is the
  // expected prefix of a failed run's message.
  struct Case {
    const char* name;
    ScriptedFault fault;
    bool succeeds;
    std::size_t renewals;
    std::string error;
  };
  // In these cases, a fault with times set to 0 keeps failing every matching request, as the
  // "beyond the retries" expectations show. A fault with times left unset fires once.
  const std::vector<Case> cases = {
      {"403 once, renewed", ScriptedFault::answer("PUT", std::string(kStorageRoute), 403, "expired"), true, 1, ""},
      {"expired address", ScriptedFault::delayed("PATCH", "/snapshots/:snapshot_id", std::chrono::minutes(20)), true, 1, ""},
      {"500 once, tried again", ScriptedFault::answer("PUT", std::string(kStorageRoute), 500, "boom"), true, 0, ""},
      {"503 with Retry-After, tried again", [] {
         auto f = ScriptedFault::answer("PUT", std::string(kStorageRoute), 503, "busy");
         f.headers = {{"Retry-After", "1"}};
         return f;
       }(), true, 0, ""},
      {"429 three times, tried again", [] {
         auto f = ScriptedFault::rate_limited("PUT", std::string(kStorageRoute), 1);
         f.times = 3;
         return f;
       }(), true, 0, ""},
      {"reset mid-body once, tried again", ScriptedFault::reset_mid_body("PUT", std::string(kStorageRoute), 4), true,
       0, ""},
      {"403 three times", [] {
         auto f = ScriptedFault::answer("PUT", std::string(kStorageRoute), 403, "no");
         f.times = 3;
         return f;
       }(), false, 2, "Storage error: Upload failed: 403 Forbidden no"},
      {"500 beyond the retries", [] {
         auto f = ScriptedFault::answer("PUT", std::string(kStorageRoute), 500, "boom");
         f.times = 0;
         return f;
       }(), false, 0, "Storage error: Upload failed: 500 Internal Server Error boom"},
      {"reset mid-body beyond the retries", [] {
         auto f = ScriptedFault::reset_mid_body("PUT", std::string(kStorageRoute), 4);
         f.times = 0;
         return f;
       }(), false, 0, "Storage error: HTTP error: "},
      {"a 400 is not tried again", ScriptedFault::answer("PUT", std::string(kStorageRoute), 400, "bad"), false, 0,
       "Storage error: Upload failed: 400 Bad Request bad"},
  };
  write_file(root() / "one.bin", pseudo_random(200, 9));  // one chunk
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->clear_faults();
    sim_->clear_requests();
    sim_->add_fault(c.fault);
    // A fresh set each time, so the chunk is never already stored; below the least chunk size, so one chunk.
    write_file(root() / "one.bin", pseudo_random(60, static_cast<std::uint32_t>(std::hash<std::string>{}(c.name))));
    // One upload at a time, so the PUT counts are exact.
    auto outcome = run(std::nullopt, 1);
    EXPECT_EQ(outcome.has_value(), c.succeeds) << (outcome ? "" : outcome.error().message());
    // Each renewal re-posts the plan. Example: a 403 three times means two renewals and three plan
    // POSTs before the run fails.
    EXPECT_EQ(count("POST", kPlanRoute), 1 + c.renewals);
    // A transient answer is tried three times more, and no more.
    if (!c.succeeds && c.fault.status != 400 && c.renewals == 0) {
      EXPECT_EQ(count("PUT", kStorageRoute), 4u);
    }
    if (c.succeeds) {
      EXPECT_EQ(outcome->uploaded_chunks, 1u);
      expect_stored_and_readable(root() / "one.bin");
    } else {
      EXPECT_TRUE(outcome.error().message().starts_with(c.error)) << outcome.error().message();
      // The run's final error is not one the caller should retry.
      EXPECT_FALSE(is_retryable_error(outcome.error()));
      EXPECT_EQ(statuses().back(), "failed");
      // A failed run never posts a manifest.
      EXPECT_EQ(count("POST", "/snapshots/:snapshot_id/manifest"), 0u);
    }
  }
}

// Chunks above 64 KiB are sealed by the workers and leave through the sending
// threads: faults, renewals and cancels reach the run the same way.
TEST_F(EngineTest, LargeChunksThroughTheSendersKeepTheOutcomes) {
  struct Case {
    const char* name;
    std::optional<ScriptedFault> fault;
    std::string cancel_on;  // a PUT path part that raises the cancel flag
    std::string error;      // empty: the run completes
    std::size_t plans;
  };
  const std::vector<Case> cases = {
      {"no fault", std::nullopt, "", "", 1},
      {"403 once, renewed", ScriptedFault::answer("PUT", std::string(kStorageRoute), 403, "expired"), "", "", 2},
      {"500 once, tried again", ScriptedFault::answer("PUT", std::string(kStorageRoute), 500, "boom"), "", "", 1},
      {"500 beyond the retries", [] {
         auto f = ScriptedFault::answer("PUT", std::string(kStorageRoute), 500, "boom");
         f.times = 0;
         return f;
       }(), "", "Storage error: Upload failed: 500 Internal Server Error boom", 1},
      {"cancel while the storage holds a transfer", ScriptedFault::hold("PUT", std::string(kStorageRoute)),
       "/storage/chunks/", "Backup cancelled", 1},
  };
  // Chunk sizes of 100 000 to 400 000 bytes make every chunk large, so all of them go through the
  // senders. Two uploads run at a time.
  BackupEngine e(*client_, key_, &cancel_);
  chunking::EngineSettings settings;
  settings.chunker = {100'000, 200'000, 400'000};
  settings.max_concurrent_uploads = 2;
  e.set_settings(settings);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->clear_faults();
    sim_->clear_requests();
    if (c.fault) sim_->add_fault(*c.fault);
    // An earlier case may have raised the flag.
    cancel_.store(false);
    // When a case has no cancel, a path part that no route here contains keeps the hook from
    // raising the flag.
    cancel_when("PUT", c.cancel_on.empty() ? "\x01" : c.cancel_on);
    // Fresh content each time, so no chunk is already stored.
    write_file(root() / "large.bin",
               pseudo_random(1'500'000, static_cast<std::uint32_t>(std::hash<std::string>{}(c.name))));
    // No progress channel and no journal directory are set for these runs.
    auto outcome = run_backup_engine(e, set_id_, {{root()}, {}, std::nullopt}, nullptr);
    // The cancelled case returns while the simulator still holds its transfer, so the hold is
    // released before the next case.
    sim_->release_holds();
    EXPECT_EQ(count("POST", kPlanRoute), c.plans);
    if (c.error.empty()) {
      ASSERT_TRUE(outcome) << outcome.error().message();
      // 1 500 000 bytes with chunks of at most 400 000 bytes give at least four chunks.
      EXPECT_GT(outcome->uploaded_chunks, 2u);
      EXPECT_EQ(outcome->uploaded_bytes, 1'500'000u);
      EXPECT_EQ(statuses().back(), "completed");
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().message(), c.error);
      EXPECT_EQ(statuses().back(), "failed");
      EXPECT_EQ(count("POST", "/snapshots/:snapshot_id/manifest"), 0u);
    }
  }
  // The flag is left down for whatever runs next on this fixture.
  cancel_.store(false);
}

// Small chunks (prepared by a sending thread or a worker) and large ones (by
// a worker) go up in one run, each read again and checked first: a file
// edited after the inventory fails the run and is named.
TEST_F(EngineTest, AFileEditedAfterTheInventoryFailsTheRunWhicheverThreadReadsIt) {
  struct Case {
    const char* name;
    const char* edited;  // none: the run completes
  };
  // A 1 000-byte file is below the least chunk size, so it makes one small chunk. The 1.5 MB file
  // makes large chunks.
  const std::vector<Case> cases = {{"nothing edited", nullptr}, {"a small file", "small-13.txt"},
                                   {"a large file", "large.bin"}};
  BackupEngine e(*client_, key_, &cancel_);
  chunking::EngineSettings settings;
  settings.chunker = {100'000, 200'000, 400'000};
  settings.max_concurrent_uploads = 2;
  e.set_settings(settings);
  // The seed grows for each file and case, so no chunk is already stored.
  std::uint32_t seed = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->clear_requests();
    // Fresh content each time, so no chunk is already stored.
    write_file(root() / "large.bin", pseudo_random(1'500'000, ++seed));
    for (int i = 0; i < 20; ++i) write_file(root() / fmt::format("small-{}.txt", i), pseudo_random(1'000, ++seed));
    {
      std::lock_guard lock(hook_mutex_);
      // The same size, other bytes, while the run marks its restore point uploading.
      also_on_request_ = [&, done = false](std::string_view method, std::string_view path) mutable {
        if (c.edited == nullptr || done || method != "PATCH") return;
        if (path.find("/snapshots/") == std::string_view::npos) return;
        done = true;
        const fs::path file = root() / c.edited;
        write_file(file, pseudo_random(static_cast<std::size_t>(fs::file_size(file)), 7));
      };
    }
    auto outcome = run_backup_engine(e, set_id_, {{root()}, {}, std::nullopt}, nullptr);
    {
      std::lock_guard lock(hook_mutex_);
      // Cleared under the lock before c goes out of scope.
      also_on_request_ = nullptr;
    }
    if (c.edited == nullptr) {
      ASSERT_TRUE(outcome) << outcome.error().message();
      // 1 500 000 bytes plus twenty files of 1 000 bytes each.
      EXPECT_EQ(outcome->uploaded_bytes, 1'500'000u + 20 * 1'000);
      EXPECT_EQ(statuses().back(), "completed");
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_NE(outcome.error().message().find(c.edited), std::string::npos) << outcome.error().message();
      EXPECT_NE(outcome.error().message().find("changed while it was being backed up"), std::string::npos);
      EXPECT_EQ(statuses().back(), "failed");
      EXPECT_EQ(count("POST", "/snapshots/:snapshot_id/manifest"), 0u);
    }
  }
}

TEST_F(EngineTest, ChunkPlansThatDoNotMatchTheInventoryFailTheRun) {
  write_file(root() / "a.txt", "alpha alpha");
  write_file(root() / "b.txt", "bravo bravo");
  // The local id of the whole 11-byte first chunk of each file, keyed by its path relative to the
  // root's parent.
  const std::string a = local_chunk_id("Docs/a.txt", 0, 11);
  const std::string b = local_chunk_id("Docs/b.txt", 0, 11);
  const std::string ha = crypto::sha256_hex(std::string_view("alpha alpha"));
  const std::string hb = crypto::sha256_hex(std::string_view("bravo bravo"));
  // Builds one plan entry for a chunk that is already stored.
  const auto existing = [](const std::string& local, const std::string& chunk, const std::string& hash,
                           int size) {
    return fmt::format(R"({{"local_id":"{}","chunk_id":"{}","hash":"{}","size":{}}})", local, chunk, hash, size);
  };
  // Builds one plan entry to upload. The URL points at port 1 on loopback, so any transfer would
  // fail; none should be tried.
  const auto target = [](const std::string& local, const std::string& chunk, const std::string& hash) {
    return fmt::format(R"({{"local_id":"{}","chunk_id":"{}","hash":"{}","size":11,"chunk_url":"http://127.0.0.1:1/x"}})",
                       local, chunk, hash);
  };
  struct Case {
    const char* name;
    std::string existing, upload, error;
  };
  // Each case is a hand-written plan answer that contradicts the inventory: a shared chunk id, a
  // repeated local id, a wrong size or hash, an id the run never asked for, or a missing chunk.
  const std::vector<Case> cases = {
      {"one chunk id for two contents", existing(a, "c1", ha, 11), target(b, "c1", hb),
       "Conflicting or incorrect chunk plan"},
      {"a local id twice", existing(a, "c1", ha, 11) + "," + existing(b, "c2", hb, 11), target(a, "c1", ha),
       "Conflicting or incorrect chunk plan"},
      {"another size", existing(a, "c1", ha, 12) + "," + existing(b, "c2", hb, 11), "",
       "Conflicting or incorrect chunk plan"},
      {"another content's hash", existing(a, "c1", hb, 11) + "," + existing(b, "c2", hb, 11), "",
       "Conflicting or incorrect chunk plan"},
      {"unknown local id", existing(a, "c1", ha, 11) + "," + existing(b, "c2", hb, 11) + "," +
                               existing("zz", "c3", ha, 11), "", "Unknown planned chunk"},
      {"one left out", existing(a, "c1", ha, 11), "", "Incomplete chunk plan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->clear_faults();
    sim_->clear_requests();
    // The fault replaces the plan answer with a 200 built from the case. fmt needs doubled braces
    // for literal JSON braces.
    sim_->add_fault(ScriptedFault::answer(
        "POST", std::string(kPlanRoute), 200,
        fmt::format(R"({{"data":{{"existing":[{}],"upload":[{}]}}}})", c.existing, c.upload)));
    auto outcome = run();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), "Protocol error: " + c.error);
    // The plan is checked before any transfer starts.
    EXPECT_EQ(count("PUT", kStorageRoute), 0u);
  }
}

// More chunks than one plan request carries: the plan goes out in several
// requests, the run checks that they name every chunk, and stores them all.
TEST_F(EngineTest, RunOfMoreChunksThanOnePlanRequestCompletes) {
  // 8 MB with chunks of at most 1024 bytes gives thousands of chunks.
  write_file(root() / "many.bin", pseudo_random(8'000'000, 11));
  auto outcome = run();
  ASSERT_TRUE(outcome) << outcome.error().message();
  const std::size_t chunks = count("PUT", kStorageRoute);
  EXPECT_GT(chunks, kPlanBatchSize);
  // A ceiling division: with a batch size B, B + 1 chunks need two plan requests.
  EXPECT_EQ(count("POST", kPlanRoute), (chunks + kPlanBatchSize - 1) / kPlanBatchSize);
  EXPECT_EQ(statuses().back(), "completed");
}

TEST_F(EngineTest, CancelAtEachPointEndsTheRunCancelled) {
  write_file(root() / "big.bin", pseudo_random(6000, 5));
  struct Case {
    const char* name;
    // For a case with an empty method, the flag is raised before the run starts.
    std::string method, path;  // the request that raises the flag; empty: before the run
    std::size_t manifests;
    bool hold = false;  // the storage never answers the transfer
    std::size_t size = 6000;
  };
  // Only a cancel during the manifest comes after that manifest was posted, so only that case
  // counts one manifest.
  const std::vector<Case> cases = {
      {"before the run", "", "", 0},
      {"during the chunk plan", "POST", "/chunks/plan", 0},
      {"during a transfer", "PUT", "/storage/chunks/", 0},
      {"during a transfer the storage holds", "PUT", "/storage/chunks/", 0, true},
      // No other sender is left to see the flag at its next chunk.
      {"during the only transfer, held", "PUT", "/storage/chunks/", 0, true, 60},
      {"during the manifest", "POST", "/manifest", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->clear_requests();
    sim_->clear_faults();
    if (c.hold) sim_->add_fault(ScriptedFault::hold("PUT", std::string(kStorageRoute)));
    // The flag is raised up front only for the case with no triggering request.
    cancel_.store(c.method.empty());
    // A path part no route here contains, so the hook never fires for that case.
    cancel_when(c.method, c.method.empty() ? "\x01" : c.path);
    write_file(root() / "big.bin",
               pseudo_random(c.size, static_cast<std::uint32_t>(c.manifests * 31 + c.path.size() + c.hold * 7 + c.size)));
    auto outcome = run(std::nullopt, 2);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), "Backup cancelled");
    EXPECT_EQ(count("POST", "/snapshots/:snapshot_id/manifest"), c.manifests);
    // A cancel that happens mid-run marks the restore point failed and gives the cancel as its
    // reason.
    if (!c.method.empty()) {
      EXPECT_EQ(statuses().back(), "failed");
      EXPECT_EQ(sim_->requests_to("PATCH", "/snapshots/:snapshot_id").back().body.find("Backup cancelled") !=
                    std::string::npos,
                true);
    } else {
      // Even when cancelled up front, the run still posts one restore point.
      EXPECT_EQ(count("POST", "/backup-sets/:set_id/snapshots"), 1u);
    }
    cancel_.store(false);
  }
}

TEST_F(EngineTest, PendingJournalIsSettledBeforeTheNextRestorePoint) {
  write_file(root() / "n.txt", "note");
  // An earlier run that died after creating its restore point.
  {
    // Recreates what a dead run leaves behind: a pending journal written under the set's lock and
    // a restore point left uploading. The lock is released at the end of this scope, so the next
    // run can take it.
    auto lock = journal::acquire_journal_lock(dir_ / "pending", set_id_);
    ASSERT_TRUE(lock);
    auto pending = journal::write_pending_journal(*lock);
    ASSERT_TRUE(pending);
    ASSERT_TRUE(create_snapshot(*client_, set_id_, *pending));
    ASSERT_TRUE(update_snapshot(*client_, create_snapshot(*client_, set_id_, *pending)->id,
                                {"uploading", {}, {}, {}}));
  }
  // Only the next run's requests are counted.
  sim_->clear_requests();
  auto outcome = run();
  ASSERT_TRUE(outcome) << outcome.error().message();
  const auto patches = sim_->requests_to("PATCH", "/snapshots/:snapshot_id");
  // Recovery, uploading and completed make at least three PATCHes.
  ASSERT_GE(patches.size(), 3u);
  // The first PATCH settles the leftover restore point before the new one is used.
  EXPECT_NE(patches[0].body.find("\"error_message\":\"Recovered interrupted local backup operation\""),
            std::string::npos);
  EXPECT_EQ(count("POST", "/backup-sets/:set_id/snapshots"), 2u);

  // A second process of the same set is refused at once.
  auto held = journal::acquire_journal_lock(dir_ / "pending", set_id_);
  ASSERT_TRUE(held);
  auto refused = run();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("IO error: Another process owns this backup operation: "))
      << refused.error().message();
}

TEST_F(EngineTest, ProgressMessagesInOrder) {
  write_file(root() / "x.bin", pseudo_random(3000, 11));
  write_file(root() / "y.txt", "why");
  // A channel makes the run report progress; the consumer drains it concurrently.
  progress_ = std::make_shared<ProgressChannel>();
  std::vector<BackupProgress> seen;
  // receive returns empty once sending is closed and the channel is drained.
  std::thread consumer([&] {
    while (auto m = progress_->receive()) seen.push_back(std::move(*m));
  });
  auto outcome = run();
  // Closing after the run ends the consumer's loop; the join must come before seen is read.
  progress_->close_sending();
  consumer.join();
  ASSERT_TRUE(outcome) << outcome.error().message();
  std::vector<std::size_t> kinds;
  // Runs of the same message kind are collapsed, so a kind that reappeared later would show up
  // twice.
  for (const auto& m : seen) {
    if (kinds.empty() || kinds.back() != m.value.index()) kinds.push_back(m.value.index());
  }
  // Scanning, Hashing, Uploading, Finishing, Finished.
  EXPECT_EQ(kinds, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
  // Concurrent transfers report in the order they finish: the highest count is the total.
  BackupProgress::Uploading highest;
  // Transfers can finish out of order, so the largest count is picked instead of the last one.
  for (const auto& m : seen) {
    if (const auto* u = std::get_if<BackupProgress::Uploading>(&m.value); u && u->chunks_done > highest.chunks_done) {
      highest = *u;
    }
  }
  EXPECT_EQ(highest.chunks_done, highest.chunks_total);
  EXPECT_EQ(highest.bytes_done, highest.bytes_total);
  EXPECT_EQ(highest.files_total, 2u);
}

TEST_F(EngineTest, HeartbeatEveryThirtySecondsFailuresOnlyWarn) {
  LogCapture logs;
  // In manual mode the clock moves only when the test advances it.
  ManualClock clock(ManualClock::Mode::Manual);
  const auto beats = [&] { return count("POST", "/snapshots/:snapshot_id/heartbeat"); };
  {
    // The snapshot id does not exist, so each heartbeat is answered Not found and only logged.
    SnapshotHeartbeat heartbeat(*client_, "no-such-snapshot", clock);
    // The thread sleeps first, so no beat is sent at the start.
    clock.wait_for_sleepers(1);
    EXPECT_EQ(beats(), 0u);  // none at the start
    for (std::size_t tick = 1; tick <= 2; ++tick) {
      // Each 30-second advance wakes the thread for exactly one beat.
      clock.advance(std::chrono::seconds(30));
      // The thread sleeps again once its heartbeat has been answered.
      while (clock.sleeps().size() < tick + 1) std::this_thread::yield();
      EXPECT_EQ(beats(), tick);
    }
  }
  // Read after the heartbeat left its scope, so its thread can log nothing more.
  const auto messages = logs.messages();
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const auto& m) { return m.starts_with("Snapshot heartbeat failed: Not found"); }),
            2);
}

TEST_F(EngineTest, StoppingTheHeartbeatEndsAHeartbeatInFlightWithoutAWarning) {
  LogCapture logs;
  ManualClock clock(ManualClock::Mode::Manual);
  // The simulator keeps the heartbeat request unanswered until released.
  sim_->add_fault(ScriptedFault::hold("POST", "/snapshots/:snapshot_id/heartbeat"));
  {
    SnapshotHeartbeat heartbeat(*client_, "no-such-snapshot", clock);
    clock.wait_for_sleepers(1);
    clock.advance(std::chrono::seconds(30));
    while (count("POST", "/snapshots/:snapshot_id/heartbeat") == 0) std::this_thread::yield();
    heartbeat.stop();  // the simulator still holds the heartbeat: the stop must not wait for it
  }
  // Released only after the heartbeat object is gone; a failure logged now would break the check
  // below.
  sim_->release_holds();
  const auto messages = logs.messages();
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const auto& m) { return m.starts_with("Snapshot heartbeat failed"); }),
            0);
}

TEST(RateLimiter, PacesPiecesBackToBackAndClampsExtremeRates) {
  ManualClock clock(ManualClock::Mode::Manual);
  // At 1 000 000 bytes per second, each byte costs one microsecond.
  storage::RateLimiter limiter(1'000'000, clock);
  const auto start = clock.steady_now();
  // Reservations return absolute deadlines. Back to back, 65 536 bytes end at 65 536 µs and the
  // next 65 536 at 131 072 µs.
  EXPECT_EQ(limiter.reserve(65'536) - start, std::chrono::microseconds(65'536));
  EXPECT_EQ(limiter.reserve(65'536) - start, std::chrono::microseconds(131'072));
  clock.advance(std::chrono::seconds(10));  // idle time earns no credit
  // After idling, the next 1 000 bytes are timed from now: 1 ms.
  EXPECT_EQ(limiter.reserve(1'000) - clock.steady_now(), std::chrono::milliseconds(1));

  // Tiny, zero, negative, NaN and huge rates must all give a wait between zero and the cap.
  for (const double rate : {1e-300, 0.0, -5.0, std::numeric_limits<double>::quiet_NaN(), 1e300}) {
    storage::RateLimiter extreme(rate, clock);
    const auto now = clock.steady_now();
    const auto wait = extreme.reserve(65'536) - now;
    EXPECT_GE(wait.count(), 0) << rate;
    EXPECT_LE(wait, storage::RateLimiter::kMaxPieceWait) << rate;
  }
  storage::StorageClient client(clock);
  // A zero, infinite or absent limit installs no limiter.
  EXPECT_FALSE(client.with_bandwidth_limit(0.0f).limiter());
  EXPECT_FALSE(client.with_bandwidth_limit(std::numeric_limits<float>::infinity()).limiter());
  EXPECT_FALSE(client.with_bandwidth_limit(std::nullopt).limiter());
  // The limit is given in megabytes per second: 0.5 becomes 500 000 bytes per second.
  EXPECT_EQ(client.with_bandwidth_limit(0.5f).limiter()->bytes_per_second(), 500'000.0);
  // A slow limit stretches the time-out by the body's pacing time.
  EXPECT_EQ(client.with_bandwidth_limit(0.01f).timeout_for(16'777'245),
            storage::kStorageTimeout + std::chrono::milliseconds(1'677'725));
}

TEST(RateLimiter, CancelInterruptsAPacedWait) {
  ManualClock clock(ManualClock::Mode::Manual);
  // At 1 000 bytes per second, 65 536 bytes would wait about 65 s.
  storage::RateLimiter limiter(1'000, clock);
  std::atomic<bool> cancel{false};
  std::atomic<bool> result{true};
  // Runs on its own thread because the paced wait blocks.
  std::thread waiter([&] { result = limiter.reserve_bandwidth(65'536, &cancel); });
  // The cancel is raised only once the waiter is asleep.
  clock.wait_for_sleepers(1);
  cancel = true;
  clock.advance(std::chrono::milliseconds(50));  // the next poll of the flag
  waiter.join();
  EXPECT_FALSE(result);
}

TEST_F(EngineTest, PacedUploadHoldsTheLimit) {
  // The storage client alone on an instant clock: the clock's time is the pacing.
  ManualClock clock(ManualClock::Mode::Instant);
  // 1 MB/s means 2 000 000 bytes should take 2 s of clock time.
  storage::StorageClient paced = storage::StorageClient(clock).with_bandwidth_limit(1.0f);
  const std::string body(2'000'000, 'z');
  const auto start = clock.steady_now();
  const Bytes bytes(body.begin(), body.end());
  auto sent = paced.send("PUT", sim_->base_url() + "/nowhere", {}, bytes, nullptr);
  ASSERT_TRUE(sent);
  const double seconds = std::chrono::duration<double>(clock.steady_now() - start).count();
  EXPECT_NEAR(seconds, 2.0, 0.1);
}

TEST_F(EngineTest, HashingProgressFromInsideAFileAtMostEveryQuarterSecond) {
  const fs::path file = root() / "big.bin";
  write_file(file, pseudo_random(40'000, 5));
  // Chunked with the engine's default sizes, to predict where the progress messages fall.
  const auto chunks = chunking::chunk_file({64, 256, 1024}, file, {});
  ASSERT_TRUE(chunks);
  ASSERT_GT(chunks->chunks.size(), 30u);
  struct Case {
    std::chrono::milliseconds tick;  // clock time per chunk
    std::size_t every;               // chunks between two messages
  };
  // Each case pairs a clock cost per chunk with the message spacing it should give, at one message
  // per 250 ms or more. Example: 60 ms × 4 = 240 ms is too soon, while 60 ms × 5 = 300 ms sends a
  // message, so every fifth chunk. 249 ms needs two chunks; 250 ms needs one.
  for (const Case c : {Case{std::chrono::milliseconds(100), 3}, Case{std::chrono::milliseconds(249), 2},
                       Case{std::chrono::milliseconds(250), 1}, Case{std::chrono::milliseconds(60), 5}}) {
    RunClock clock(c.tick);
    // Only this thread's readings tick, so the engine's other threads do not distort the spacing.
    clock.tick_on_this_thread();
    BackupEngine e(*client_, key_, &cancel_, clock);
    // The same chunk sizes as the fixture's engine, to match the chunks computed above.
    e.set_settings(engine().settings());
    progress_ = std::make_shared<ProgressChannel>(4096);
    // The run finishes before the channel is read, with no consumer during the run.
    ASSERT_TRUE(run_backup_engine(e, set_id_, {{root()}, {}, std::nullopt}, progress_));
    progress_->close_sending();
    std::vector<std::uint64_t> hashed;
    while (auto m = progress_->receive()) {
      if (const auto* h = std::get_if<BackupProgress::Hashing>(&m->value)) hashed.push_back(h->bytes_done);
    }
    // One message as the file starts, then one per `every` chunks.
    std::vector<std::uint64_t> expected = {0};
    for (std::size_t i = c.every; i <= chunks->chunks.size(); i += c.every) {
      // Each expected value is the end offset of the chunk that triggers the message.
      expected.push_back(chunks->chunks[i - 1].offset + chunks->chunks[i - 1].length);
    }
    EXPECT_EQ(hashed, expected) << c.tick.count() << " ms";
  }
}

TEST_F(EngineTest, PacedRunHoldsTheBandwidthLimit) {
  for (int i = 0; i < 3; ++i) write_file(root() / fmt::format("f{}.bin", i), pseudo_random(1'000'000, 20 + i));
  // A clock with no tick moves only through pacing sleeps.
  RunClock clock;
  BackupEngine e(*client_, key_, &cancel_, clock);
  chunking::EngineSettings settings;
  settings.chunker = {16'384, 65'536, 262'144};
  settings.max_concurrent_uploads = 4;
  // With no compression, the body sizes follow the file sizes, so more than 3 MB is sent.
  settings.compression_enabled = false;
  e.set_settings(settings);
  // 1 MB/s shared by four workers.
  e.set_bandwidth_limit(1.0f);
  ASSERT_TRUE(run_backup_engine(e, set_id_, {{root()}, {}, std::nullopt}, nullptr));
  std::uint64_t sent = 0;
  for (const auto& r : sim_->requests_to("PUT", kStorageRoute)) sent += r.body.size();
  ASSERT_GT(sent, 3'000'000u);
  // The workers share one limit: the clock ran for the body bytes at 1 MB/s.
  const double seconds = std::chrono::duration<double>(clock.elapsed()).count();
  // The clock should have run about one second per megabyte of body, within 5%.
  EXPECT_NEAR(seconds, sent / 1e6, 0.05 * sent / 1e6);
}

TEST(EngineIdentities, LocalChunkIdAndManifestHash) {
  // The local id is the SHA-256 hex of "path:offset:length".
  EXPECT_EQ(local_chunk_id("Documents/report.pdf", 0, 1048576),
            crypto::sha256_hex(std::string_view("Documents/report.pdf:0:1048576")));
  const ManifestRecord dir{"/d", "directory", "0755", {}, std::nullopt, 0, 5};
  const ManifestRecord file{"/d/f", "file", "0644", {{"id1", 0, 3}, {"id2", 3, 4}}, "abc", 7, 9};
  // The expected bytes of the directory record, hashed directly; the record's 0 and 5 appear as
  // eight-byte little-endian fields.
  std::string expected = std::string("/d") + '\0' + std::string(8, '\0') + '\x05' + std::string(7, '\0') +
                         '\0' + '\xFF';
  EXPECT_EQ(manifest_hash({dir}), crypto::sha256_hex(expected));
  ManifestRecord other_mode = file;
  other_mode.mode = "0444";
  other_mode.type = "symlink";
  // Mode and type do not change the hash, but the order of records does, and an empty list hashes
  // like an empty string.
  EXPECT_EQ(manifest_hash({dir, file}), manifest_hash({dir, other_mode}));
  EXPECT_NE(manifest_hash({dir, file}), manifest_hash({file, dir}));
  EXPECT_EQ(manifest_hash({}), crypto::sha256_hex(std::string_view("")));
}

}  // namespace
}  // namespace ormavel::core::backup

namespace ormavel::core::backup {
namespace {

// The child side of the interrupted-run test: one backup from the settings
// in its environment, until it is killed.
TEST(EngineChild, RunsOneBackupFromItsEnvironment) {
  // The parent passes its settings in this variable; without it, the test skips itself.
  const char* spec = std::getenv("ORMAVEL_ENGINE_CHILD");
  if (spec == nullptr) GTEST_SKIP() << "only run as the child of InterruptedRunIsSettledByTheNextRun";
  std::vector<std::string> fields;
  // Splits on '|'. The last field ends where no bar remains. Example: "a|b" gives "a" and "b".
  for (std::string_view rest = spec; !rest.empty();) {
    const auto bar = rest.find('|');
    fields.emplace_back(rest.substr(0, bar));
    rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
  }
  // URL, access token, refresh token, key hex, set id, root, journal directory.
  ASSERT_EQ(fields.size(), 7u);
  auto client = api::new_api_client(fields[0]);
  ASSERT_TRUE(client);
  auto key = crypto::Key::from_bytes(*from_hex(fields[3]));
  // No cancel flag: the child runs until the parent kills it.
  BackupEngine engine(client->with_tokens(fields[1], fields[2]), *key, nullptr);
  chunking::EngineSettings settings;
  settings.chunker = {64, 256, 1024};
  engine.set_settings(settings);
  // The same journal directory as the parent, so the parent's next run finds the child's pending
  // journal.
  engine.set_journal_dir(fields[6]);
  (void)run_backup_engine(engine, fields[4], {{fields[5]}, {}, std::nullopt}, nullptr);
}

TEST_F(EngineTest, InterruptedRunIsSettledByTheNextRun) {
  write_file(root() / "big.bin", pseudo_random(8000, 21));
  // Holding the first PUT keeps the child mid-transfer with its restore point open.
  sim_->add_fault(ScriptedFault::hold("PUT", std::string(kStorageRoute)));
  // A copy, used only to read its tokens into the spec.
  auto client = *client_;
  const std::string spec =
      fmt::format("{}|{}|{}|{}|{}|{}|{}", sim_->api_url(), *client.access_token(), *client.refresh_token(),
                  to_hex(key_.bytes()), set_id_, root().string(), (dir_ / "pending").string());
  // Set before the fork: only exec and _exit are safe in the child of a threaded process.
  ::setenv("ORMAVEL_ENGINE_CHILD", spec.c_str(), 1);
  const pid_t child = fork();
  // Only the parent unsets the variable, so later tests in this process do not act as the child.
  if (child != 0) ::unsetenv("ORMAVEL_ENGINE_CHILD");
  ASSERT_GE(child, 0);
  // The child re-executes this binary, filtered to the child test. If exec fails, it exits with
  // 127 without running anything else.
  if (child == 0) {
    ::execl("/proc/self/exe", "/proc/self/exe", "--gtest_filter=EngineChild.*", nullptr);
    ::_exit(127);
  }
  // The child is mid-transfer once the simulator holds its first chunk.
  for (int i = 0; i < 3000 && sim_->held_calls() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Waits up to 3000 × 10 ms = 30 s for the child's first held transfer.
  ASSERT_GE(sim_->held_calls(), 1u);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // SIGKILL gives the child no chance to clean up, so its journal stays pending.
  ASSERT_TRUE(WIFSIGNALED(status));
  // Faults are cleared and holds released, so the next run's transfers go through.
  sim_->clear_faults();
  sim_->release_holds();
  const auto interrupted = sim_->requests_to("POST", "/backup-sets/:set_id/snapshots");
  // The child created exactly one restore point before it was killed.
  ASSERT_EQ(interrupted.size(), 1u);
  sim_->clear_requests();

  auto outcome = run();
  ASSERT_TRUE(outcome) << outcome.error().message();
  const auto patches = sim_->requests_to("PATCH", "/snapshots/:snapshot_id");
  ASSERT_FALSE(patches.empty());
  // The next run first settles the child's restore point, then completes its own.
  EXPECT_NE(patches.front().body.find("Recovered interrupted local backup operation"), std::string::npos);
  EXPECT_EQ(statuses().back(), "completed");
  expect_stored_and_readable(root() / "big.bin");
}

}  // namespace
}  // namespace ormavel::core::backup
