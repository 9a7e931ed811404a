/*
 * Drives `run_backup_set` end to end against a running CloudSim. Setup signs a device in,
 * registers a master key with the simulator's model, and points a signed-in AppState at the
 * simulator with 64 KiB chunks and one plan over a `Docs` folder. `run()` copies what the starter
 * does: claim the operation slot, run, wait for background tasks, then read back the stored plan.
 * Checks read that plan, the activity list (newest first), the snapshot `meta.json`, and the
 * simulator's request log. Pure tests also cover retention selection, local pruning and the
 * mapping of plans to cloud schedules.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "backup/backup_run.h"
#include "backup/retention.h"
#include "ormavel/cloudsim/cloud_sim.h"
#include "ormavel/core/crypto/keys.h"
#include "ormavel/core/encoding.h"
#include "cloud_test_support.h"
#include "file_probe.h"
#include "state_test_support.h"
#include "store/snapshot_meta.h"

namespace ormavel::daemon::backup {
namespace {

namespace fs = std::filesystem;
using cloudsim::ScriptedFault;
using state::testing::StateFixture;

// Route pattern of chunk uploads; `puts()` counts PUT requests on it to detect re-uploads.
constexpr std::string_view kStorageRoute = "/storage/chunks/:chunk_id";

// A signed-in state against a running simulator, with one plan of a folder.
class BackupRunTest : public testing::Test {
 protected:
  void SetUp() override {
    cloudsim::SimOptions options;
    // The checks read the bodies of a whole run's requests.
    options.logged_body_requests = std::size_t{1} << 20;
    options.logged_body_bytes = std::size_t{1} << 30;
    // The simulator's threads call this wrapper; the mutex lets a test replace `on_request_` while
    // requests are in flight.
    options.on_request = [this](std::string_view method, std::string_view path) {
      std::lock_guard lock(mutex_);
      if (on_request_) on_request_(method, path);
    };
    auto sim = cloudsim::CloudSim::start(std::move(options));
    ASSERT_TRUE(sim) << sim.error();
    sim_ = std::move(*sim);
    auto& model = sim_->model();
    const auto tokens = state::testing::sign_in_device(*sim_);
    ASSERT_FALSE(tokens.access_token.empty());
    access_ = tokens.access_token;
    // Stores the base64 of the test key under its id, so the run finds its key already on the
    // cloud.
    ASSERT_TRUE(model.put_key(access_, core::crypto::cmk_id(key_), {core::base64_encode(key_.bytes())}));

    fx_.config.server.api_url = sim_->api_url();
    // Far below big.bin's 300,000 bytes, so that file cannot be a single chunk.
    fx_.config.backup.chunk_size_bytes = 65'536;
    state_.emplace(fx_.state());
    // The profile of the simulator's subscriber, so the sync after a run keeps it.
    profile_ = store::profile_dir_name("user", sim_->account().subscriber_id);
    state::testing::sign_in(*state_, profile_);
    // Tokens, device id and key are set on the state directly, so the run acts as the simulator's
    // signed-in device.
    auto& f = state_->fields();
    f.access_token_cell->set(access_);
    f.refresh_token_cell->set(tokens.refresh_token);
    f.device_id.set(tokens.device_id);
    f.master_key.set(key_);
    plan_.id = "plan-1";
    plan_.name = "Docs";
    plan_.paths = {(fx_.tmp / "Docs").string()};
    plan_.exclude_patterns = {"*.tmp"};
    plan_.schedule_type = "manual";
    plan_.retention_days = 30;
    plan_.status = "idle";
    f.backup_sets.set({plan_});
    // 5 bytes plus 300,000 bytes gives the 300,005 total that the first test expects.
    write_file(fx_.tmp / "Docs" / "a.txt", "alpha");
    write_file(fx_.tmp / "Docs" / "sub" / "big.bin", filler(300'000, 4));
  }

  // One run as the starter would make it: slot claimed, run, slot freed.
  state::BackupSetData run() {
    // The slot must be free beforehand; `run()` then checks that the run released it.
    EXPECT_TRUE(state_->begin_operation({"backup"}));
    run_backup_set(*state_, *state_->backup_set(plan_.id));
    // Waits so that work the run left in the background has finished before state is read.
    state_->wait_for_background_tasks();
    EXPECT_FALSE(state_->current_operation());
    return state_->backup_set(plan_.id).value();
  }

  // Listed in stored order, which the expectations show to be newest first.
  std::vector<std::string> activity_types() const {
    std::vector<std::string> out;
    for (const auto& a : state_->fields().activities.get()) out.push_back(a.activity_type);
    return out;
  }

  std::size_t puts() const { return sim_->requests_to("PUT", kStorageRoute).size(); }

  // The hook's members outlive the simulator, whose threads call the hook.
  std::mutex mutex_;
  std::function<void(std::string_view, std::string_view)> on_request_;
  // Declared before `state_`, so the state built from this fixture is destroyed first.
  StateFixture fx_;
  std::unique_ptr<cloudsim::CloudSim> sim_;
  // A fresh key for each test, so no test sees another test's snapshots as its own.
  core::crypto::Key key_ = core::crypto::generate_key();
  std::string access_;
  std::string profile_;
  std::optional<state::AppState> state_;
  state::BackupSetData plan_;
};

TEST_F(BackupRunTest, CompletedRunThenUnchangedRunsKeepOneSkipRecord) {
  const auto first = run();
  EXPECT_EQ(first.status, "idle");
  ASSERT_TRUE(first.remote_backup_set_id);
  ASSERT_TRUE(first.last_manifest_hash);
  EXPECT_EQ(first.file_count, 2u);
  EXPECT_EQ(first.total_size, 300'005u);
  EXPECT_EQ(activity_types(), (std::vector<std::string>{"backup_completed", "backup_started"}));
  // The snapshot id is the part of the manifest hash before the first `:`.
  const std::string snapshot_id = first.last_manifest_hash->substr(0, first.last_manifest_hash->find(':'));
  const fs::path meta = fx_.profile(profile_) / "snapshots" / plan_.id / snapshot_id / "meta.json";
  std::ifstream in(meta);
  auto record = store::parse_snapshot_metadata(std::string(std::istreambuf_iterator<char>(in), {}));
  ASSERT_TRUE(record) << meta;
  EXPECT_EQ(record->backup_set_id, plan_.id);
  EXPECT_EQ(record->status, "complete");
  EXPECT_EQ(record->roots.at(0).label, "Docs");

  const std::size_t uploaded = puts();
  // Two unchanged runs upload no chunk, and together add a single `backup_skipped` record, not
  // two.
  for (int i = 0; i < 2; ++i) {
    const auto again = run();
    EXPECT_EQ(again.last_manifest_hash, first.last_manifest_hash);
    EXPECT_EQ(puts(), uploaded);
  }
  EXPECT_EQ(activity_types(),
            (std::vector<std::string>{"backup_skipped", "backup_completed", "backup_started"}));
  EXPECT_EQ(state_->fields().activities.get().front().message,
            "Backup skipped for Docs \u2013 no changes since last backup");
}

// In both cases the only path is a wildcard that matches nothing. A mandated plan treats it as
// optional and skips, while an own plan fails. Neither run sends any request, because expansion
// comes first.
TEST_F(BackupRunTest, PathsAreExpandedBeforeAnyCloudRequest) {
  const std::string nothing = (fx_.tmp / "Docs" / "none*").string();
  const struct Case {
    const char* name;
    bool mandated;
    std::string activity;
    std::string message_end;
  } cases[] = {
      {"mandated plan whose optional paths all miss", true, "backup_skipped",
       "optional policy paths are not present"},
      {"own plan whose wildcard matches nothing", false, "backup_failed",
       nothing + ": the wildcard matches no file or folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plan_.paths = {nothing};
    plan_.is_org_mandated = c.mandated;
    state_->fields().backup_sets.set({plan_});
    // Clears the log so that the emptiness check covers this run alone.
    sim_->clear_requests();
    run();
    EXPECT_TRUE(sim_->requests().empty());
    const auto newest = state_->fields().activities.get().front();
    EXPECT_EQ(newest.activity_type, c.activity);
    EXPECT_TRUE(newest.message.ends_with(c.message_end)) << newest.message;
  }

  // A wildcard names each entry it matches as a root of its own.
  plan_.paths = {(fx_.tmp / "Docs" / "*").string()};
  plan_.is_org_mandated = false;
  state_->fields().backup_sets.set({plan_});
  const auto done = run();
  ASSERT_TRUE(done.last_manifest_hash);
  EXPECT_EQ(done.file_count, 2u);
  const std::string snapshot_id = done.last_manifest_hash->substr(0, done.last_manifest_hash->find(':'));
  std::ifstream in(fx_.profile(profile_) / "snapshots" / plan_.id / snapshot_id / "meta.json");
  auto record = store::parse_snapshot_metadata(std::string(std::istreambuf_iterator<char>(in), {}));
  ASSERT_TRUE(record);
  std::vector<std::string> labels;
  for (const auto& root : record->roots) labels.push_back(root.label);
  std::sort(labels.begin(), labels.end());
  EXPECT_EQ(labels, (std::vector<std::string>{"a.txt", "sub"}));
}

TEST_F(BackupRunTest, UnreachableServiceWaitsForTheConnectionOnce) {
  sim_->stop();
  // The stored plan carries the February stamp while `plan_`, passed to the run, still holds
  // January. The failed run must restore January in the store.
  plan_.last_scheduled_run_at = "2026-01-01T00:00:00+00:00";
  state_->fields().backup_sets.set({plan_});
  state_->change_backup_set(plan_.id, [](auto& p) { p.last_scheduled_run_at = "2026-02-02T00:00:00+00:00"; });
  // The stamp the starter put on the stored plan is taken back.
  EXPECT_TRUE(state_->begin_operation({"backup"}));
  run_backup_set(*state_, plan_);
  state_->wait_for_background_tasks();
  EXPECT_EQ(state_->backup_set(plan_.id)->last_scheduled_run_at, "2026-01-01T00:00:00+00:00");
  // A second unreachable run adds no new record; the list keeps one
  // `backup_waiting_for_connection`.
  run();
  EXPECT_EQ(state_->backup_set(plan_.id)->status, "idle");
  EXPECT_EQ(activity_types(), (std::vector<std::string>{"backup_waiting_for_connection"}));
}

TEST_F(BackupRunTest, CloudSetUpdateFailures) {
  struct Case {
    const char* name;
    std::optional<ScriptedFault> fault;
    bool recreated;
    std::string status;
    std::optional<std::string> code;
  };
  // A 404 or a plain 403 on the set update leads to a new remote set and a completed run. A 403
  // whose body has the `quota_exceeded` code fails with that code. A 500 whose text merely
  // mentions 403 fails without a code.
  const std::vector<Case> cases = {
      {"gone: 404", ScriptedFault::answer("PATCH", "/backup-sets/:set_id", 404, "gone"), true, "idle", {}},
      {"refused: 403", ScriptedFault::answer("PATCH", "/backup-sets/:set_id", 403, "read only"), true, "idle", {}},
      {"quota: 403", ScriptedFault::answer("PATCH", "/backup-sets/:set_id", 403, R"({"code":"quota_exceeded"})"),
       false, "error", "quota_exceeded"},
      {"500 whose body reads like a 403", ScriptedFault::answer("PATCH", "/backup-sets/:set_id", 500, "HTTP 403: x"),
       false, "error", {}},
  };
  const auto first = run();
  ASSERT_TRUE(first.remote_backup_set_id);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = *state_->backup_set(plan_.id);
    // Clears earlier faults, so each case meets only its own.
    sim_->clear_faults();
    sim_->add_fault(*c.fault);
    const auto after = run();
    EXPECT_EQ(after.status, c.status);
    EXPECT_EQ(after.remote_backup_set_id != before.remote_backup_set_id, c.recreated);
    const auto newest = state_->fields().activities.get().front();
    EXPECT_EQ(newest.activity_type, c.recreated ? "backup_completed" : "backup_failed");
    EXPECT_EQ(newest.error_code, c.code);
  }
}

TEST_F(BackupRunTest, OtherRecoveryKeyNeedsTheKey) {
  run();
  // A new local key, also registered on the cloud, differs from the key the existing set was made
  // with. The run stops with `needs_recovery_key` rather than uploading.
  state_->fields().master_key.set(core::crypto::generate_key());
  ASSERT_TRUE(sim_->model().put_key(access_, core::crypto::cmk_id(*state_->cached_master_key()),
                                    {core::base64_encode(state_->cached_master_key()->bytes())}));
  const auto after = run();
  EXPECT_EQ(after.status, "needs_recovery_key");
  const auto newest = state_->fields().activities.get().front();
  EXPECT_EQ(newest.error_code, "recovery_key_mismatch");
  EXPECT_TRUE(newest.message.ends_with(
      "Backup set uses another recovery key. Import its recovery phrase before backing up."));
}

// The run also builds one signed-in client (on its own thread; the sync after
// it is not counted), and every service call after the refresh carries the new token.
TEST_F(BackupRunTest, RotatedRefreshTokenIsStoredBeforeTheRunEnds) {
  run();
  const auto old_access = state_->fields().access_token_cell->get();
  std::atomic<int> built{0};
  // Counts clients built on the test thread, which is where `run()` calls the run, so a client
  // built by the later sync on another thread is not counted.
  state_->fields().options.client_built = [&, run_thread = std::this_thread::get_id()] {
    if (std::this_thread::get_id() == run_thread) ++built;
  };
  sim_->clear_requests();
  // Moves the simulator's clock past the access token's life, so the first service call of the
  // next run meets a lapsed token.
  sim_->advance(std::chrono::hours(2));  // the access token lapses; the next call refreshes
  std::optional<std::string> stored_during_run;
  {
    std::lock_guard lock(mutex_);
    // At the manifest POST the run has not yet ended. Reading the secure store here shows that the
    // rotated refresh token is already persisted.
    on_request_ = [&](std::string_view method, std::string_view path) {
      if (method == "POST" && path.ends_with("/manifest")) {
        state_->wait_for_background_tasks();
        auto pair = fx_.secure->load_subscriber_tokens(profile_);
        if (pair) stored_during_run = pair->refresh_token;
      }
    };
  }
  // A changed file makes the run upload and post a manifest instead of skipping.
  write_file(fx_.tmp / "Docs" / "new.txt", "changed");
  run();
  {
    std::lock_guard lock(mutex_);
    on_request_ = nullptr;
  }
  ASSERT_TRUE(stored_during_run);
  EXPECT_EQ(*stored_during_run, state_->fields().refresh_token_cell->get());
  EXPECT_EQ(state_->fields().activities.get().front().activity_type, "backup_completed");
  state_->fields().options.client_built = nullptr;
  EXPECT_EQ(built.load(), 1);

  const auto fresh = state_->fields().access_token_cell->get();
  ASSERT_TRUE(fresh && old_access && *fresh != *old_access);
  // After the first refresh, every service request must carry the new access token. Requests
  // before the refresh, and the refresh itself, are not checked.
  std::size_t refreshes = 0, after = 0;
  for (const auto& request : sim_->requests()) {
    if (request.route == "/auth/refresh") {
      ++refreshes;
      continue;
    }
    // The service calls only: storage addresses carry their own signature, and the sync after the run its own token.
    if (request.route.starts_with("/storage/") || request.route.starts_with("/auth/") ||
        request.route.starts_with("/device")) {
      continue;
    }
    if (refreshes == 0) continue;
    ++after;
    EXPECT_EQ(request.header("Authorization").value_or(""), "Bearer " + *fresh)
        << request.method << " " << request.target;
  }
  EXPECT_EQ(refreshes, 1u);
  EXPECT_GE(after, 3u) << "the call that met the lapsed token, the chunk plan and the manifest";
}

// FIFOs and sockets in a plan's folder: the run opens neither (a FIFO's open
// would wait for ever for a writer) and its activity counts them. A bound
// /proc is in the process tests, whose daemon has a mount namespace of its own.
TEST_F(BackupRunTest, FifoAndSocketAreLeftOutUnreadAndCounted) {
  const fs::path docs = fx_.tmp / "Docs";
  // A FIFO whose open would block with no writer; the run must count it without opening it.
  ASSERT_EQ(::mkfifo((docs / "pipe").c_str(), 0600), 0) << std::strerror(errno);
  // A relative name: the folder's absolute path may be longer than a socket address holds.
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  const fs::path back = fs::current_path();
  // Binds by a relative name in `sub`. The working directory is restored before the assertion, so
  // a failed bind does not leave later tests in that folder.
  fs::current_path(docs / "sub");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, "socket");
  const int bound = ::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  fs::current_path(back);
  ASSERT_EQ(bound, 0) << std::strerror(errno);

  const auto plan = run();
  ::close(sock);
  EXPECT_EQ(plan.status, "idle");
  EXPECT_EQ(plan.file_count, 2u) << "a.txt and big.bin only";
  const auto done = state_->fields().activities.get().front();
  ASSERT_EQ(done.activity_type, "backup_completed") << done.message;
  ASSERT_TRUE(done.params);
  // The two special files are counted apart from ordinary skips, and no `pseudo_skipped` key is
  // written.
  EXPECT_EQ(done.params->at("skipped"), "0");
  EXPECT_EQ(done.params->at("special_skipped"), "2");
  EXPECT_FALSE(done.params->contains("pseudo_skipped"));
}

// `select_retained_snapshots` returns the ids to prune. `bad` has an unreadable time and is never
// pruned. Times ending in `Z`, or using a space separator, are read as well.
TEST(LocalRetention, OrganisationCountsSelectWhatToPrune) {
  const auto rec = [](std::string id, std::string at) {
    return store::SnapshotMetadata{std::move(id), "p", "P", std::move(at), 0, 0, "complete", {}};
  };
  const std::vector<store::SnapshotMetadata> may = {
      rec("m3-10", "2026-05-03T10:00:00+00:00"), rec("m3-08", "2026-05-03T08:00:00+00:00"),
      rec("m2-23", "2026-05-02T23:00:00Z"),      rec("m1", "2026-05-01 12:00:00+00:00"),
      rec("bad", "yesterday"),
  };
  const auto april = [&] {
    auto r = may;
    r.push_back(rec("a20", "2026-04-20T00:00:00+00:00"));
    r.push_back(rec("a10", "2026-04-10T00:00:00+00:00"));
    return r;
  }();
  struct Case {
    const char* name;
    std::vector<store::SnapshotMetadata> records;
    core::api::RetentionPolicy retention;
    std::set<std::string> pruned;
  };
  // With keep last 2, the two newest stay. With daily 2, the newest of each of the last two days
  // stays: `m3-10` and `m2-23`. With daily 1 and monthly 2, the kept set is `m3-10`, plus `a20` as
  // April's newest. In the last case, x at 00:30+02:00 is 22:30 UTC on 2 May, the same UTC day as
  // y, so only the newer x stays.
  const std::vector<Case> cases = {
      {"all absent", may, {}, {}},
      {"keep last 2", may, {2, {}, {}}, {"m2-23", "m1"}},
      {"keep daily 2", may, {{}, 2, {}}, {"m3-08", "m1"}},
      {"daily 1 monthly 2", april, {{}, 1, 2}, {"m3-08", "m2-23", "m1", "a10"}},
      {"only zeros", may, {0, 0, 0}, {"m3-10", "m3-08", "m2-23", "m1"}},
      {"east of UTC counts the UTC day", {rec("x", "2026-05-03T00:30:00+02:00"), rec("y", "2026-05-02T20:00:00Z")},
       {{}, 1, {}}, {"y"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(select_retained_snapshots(c.records, c.retention), c.pruned) << c.name;
  }
}

TEST_F(BackupRunTest, RetentionDaysPruneStrictlyOlderRecords) {
  // With 30 days from 1 June, the cutoff is 2 May 00:00. `edge`, exactly at the cutoff, stays;
  // only strictly older `old` goes. `unreadable` is left alone.
  const auto now = *parse_rfc3339("2026-06-01T00:00:00+00:00");
  const auto dir = fx_.profile(profile_) / "snapshots" / plan_.id;
  const std::vector<std::pair<std::string, std::string>> records = {
      {"fresh", "2026-05-02T01:00:00+00:00"},    // 29 days 23 hours
      {"edge", "2026-05-02T00:00:00+00:00"},     // exactly 30 days
      {"old", "2026-05-01T23:59:59+00:00"},      // 30 days and a second
      {"unreadable", "not a time"},
  };
  for (const auto& [id, at] : records) {
    write_file(dir / id / "meta.json",
               store::render_snapshot_metadata({id, plan_.id, "Docs", at, 1, 1, "complete", {}}));
  }
  prune_local_snapshots(*state_, plan_, now);
  EXPECT_TRUE(fs::exists(dir / "fresh"));
  EXPECT_TRUE(fs::exists(dir / "edge"));
  EXPECT_FALSE(fs::exists(dir / "old"));
  EXPECT_TRUE(fs::exists(dir / "unreadable"));
  plan_.retention_days = 4'000'000'000u;  // a cutoff before the clock's range keeps everything
  prune_local_snapshots(*state_, plan_, now);
  EXPECT_TRUE(fs::exists(dir / "fresh"));
}

TEST(CloudPlanMapping, ScheduleAndRetention) {
  state::BackupSetData plan;
  struct Case {
    std::string type;
    std::optional<std::uint32_t> minutes;
    std::uint64_t seconds;
    std::string mode;
  };
  // Unknown types, including "Daily" with a capital, get 300 s periodic. 71,582,789 minutes is
  // 4,294,967,340 s, which is clamped to 4,294,967,295.
  for (const auto& c : std::vector<Case>{{"daily", {}, 86'400, "periodic"},
                                         {"interval", {}, 3'600, "periodic"},
                                         {"continuous", {}, 300, "continuous"},
                                         {"interval", 71'582'789, 4'294'967'295u, "periodic"},
                                         {"Daily", {}, 300, "periodic"}}) {
    plan.schedule_type = c.type;
    plan.schedule_interval_minutes = c.minutes;
    const auto schedule = remote_schedule(plan);
    EXPECT_EQ(schedule.scan_interval_seconds, c.seconds) << c.type;
    EXPECT_EQ(schedule.mode, c.mode) << c.type;
  }
  // Keep-last and daily follow the days up to caps of 1000 and 365. Monthly is 0 below 30 days, 1
  // at 30, and 120 at 3650. Zero days still keeps one snapshot.
  for (const auto& [days, expected] : std::vector<std::pair<std::uint32_t, core::api::RetentionPolicy>>{
           {0, {1, 0, 0}}, {29, {29, 29, 0}}, {30, {30, 30, 1}}, {3650, {1000, 365, 120}}}) {
    plan.retention_days = days;
    EXPECT_EQ(remote_retention(plan), expected) << days;
  }
  // An org policy retention replaces the mapping from days, unless the plan marks it overridden;
  // then keep-last is again 1000 from 3650 days.
  plan.org_policy_retention = core::api::RetentionPolicy{5, {}, {}};
  EXPECT_EQ(remote_retention(plan), (core::api::RetentionPolicy{5, {}, {}}));
  plan.org_policy_retention_overridden = true;
  EXPECT_EQ(remote_retention(plan).keep_last, 1000u);
}

}  // namespace
}  // namespace ormavel::daemon::backup
