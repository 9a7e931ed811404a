#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "file_probe.h"
#include "recording_file_layer.h"
#include "ormavel/core/api/endpoints.h"
#include "ormavel/core/backup/upload.h"
#include "ormavel/core/chunking/engine_settings.h"
#include "ormavel/core/crypto/keys.h"
#include "ormavel/core/json/value.h"
#include "restore/authorized_client.h"
#include "restore/file_restore.h"
#include "restore/request.h"
#include "restore/restore_task.h"
#include "route_test_support.h"

namespace ormavel::daemon::restore {
namespace {

namespace fs = std::filesystem;
using cloudsim::ScriptedFault;
using state::testing::RouteFixture;

void write_file(const fs::path& path, std::string_view text, std::int64_t mtime, bool read_only = false) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  const timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  if (read_only) fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                                 fs::perm_options::remove);
}

struct FileFacts {
  std::string bytes;
  std::int64_t mtime = 0;
  bool read_only = false;
  bool operator==(const FileFacts&) const = default;
};

// Every regular file under `root` by its relative path.
std::map<std::string, FileFacts> facts_of(const fs::path& root) {
  std::map<std::string, FileFacts> out;
  if (!fs::exists(root)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    struct stat st{};
    ::stat(entry.path().c_str(), &st);
    std::ifstream in(entry.path(), std::ios::binary);
    out[fs::relative(entry.path(), root).generic_string()] = {
        std::string(std::istreambuf_iterator<char>(in), {}), st.st_mtim.tv_sec, (st.st_mode & 0222) == 0};
  }
  return out;
}

// A fixture tree backed up through the engine into the simulator, and the
// router of a state signed in to it.
class RestoreRunTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(r_.cloud.sim);
    r_.cloud.deposit(key_);
    set_id_ = r_.cloud.add_set(core::crypto::cmk_id(key_));
    const fs::path docs = source();
    write_file(docs / "a.txt", "alpha", 1'600'000'000);
    write_file(docs / "empty.txt", "", 1'600'000'100);
    write_file(docs / "locked.txt", "do not touch", 1'600'000'200, true);
    write_file(docs / "sub" / "big.bin", filler(300'000, 4), 1'600'000'300);
    write_file(docs / "sub" / "deeper" / "c.txt", filler(70'000, 9), 1'600'000'400);
    auto client = core::api::new_api_client(r_.cloud.sim->api_url());
    ASSERT_TRUE(client);
    core::backup::BackupEngine engine(client->with_tokens(r_.cloud.access_token, r_.cloud.refresh_token), key_,
                                      nullptr);
    core::config::BackupConfig config;
    config.chunk_size_bytes = 65'536;
    engine.set_settings(*core::chunking::apply_backup_config({}, config));
    auto outcome = core::backup::run_backup_engine(engine, set_id_, {{docs}, {}, std::nullopt}, nullptr);
    ASSERT_TRUE(outcome) << outcome.error().message();
    snapshot_id_ = outcome->snapshot_id;
    r_.cloud.sim->clear_requests();
  }

  fs::path source() const { return r_.fx.tmp.path() / "Docs"; }
  fs::path out(std::string_view name = "out") const { return r_.fx.tmp.path() / name; }

  core::http::ServerResponse post(const std::vector<std::string>& paths, const fs::path& target) {
    core::json::Value::Array selected;
    for (const auto& p : paths) selected.emplace_back(p);
    const core::json::Value body(core::json::Value::Object{{"snapshot_id", core::json::Value(snapshot_id_)},
                                                            {"paths", core::json::Value(std::move(selected))},
                                                            {"target_path", core::json::Value(target.string())}});
    return r_.call("POST", "/api/restore", core::json::to_text(body));
  }
  // Posts and waits for the restore's end; the newest activity.
  state::ActivityRecord restore(const std::vector<std::string>& paths, const fs::path& target) {
    const auto answer = post(paths, target);
    EXPECT_EQ(answer.status, 202u) << answer.body;
    r_.app->wait_for_background_tasks();
    EXPECT_FALSE(r_.app->current_operation());
    return r_.app->newest_activities(1).at(0);
  }

  RouteFixture r_;
  core::crypto::Key key_ = core::crypto::generate_key();
  std::string set_id_;
  std::string snapshot_id_;
};

TEST_F(RestoreRunTest, WholeTreeComesBackByteForByteWithTimesAndReadOnlyState) {
  const auto done = restore({"/Docs"}, out());
  EXPECT_EQ(done.activity_type, "restore_completed") << done.message;
  EXPECT_EQ(done.params->at("files"), "5");
  EXPECT_EQ(facts_of(out() / "Docs"), facts_of(source()));
  EXPECT_EQ(facts_of(out()).size(), 5u);
  EXPECT_TRUE(r_.app->guide_record().restore_tried);
  std::vector<std::string> types;
  for (const auto& a : r_.app->newest_activities(10)) types.push_back(a.activity_type);
  EXPECT_EQ(types, (std::vector<std::string>{"restore_completed", "restore_started"}));
  for (const auto& a : r_.app->newest_activities(10)) {
    EXPECT_FALSE(a.backup_set_name);
    EXPECT_FALSE(a.error_code);
  }
}

TEST_F(RestoreRunTest, SelectionsAndTheRootLabelFoldedIntoATargetOfTheSameName) {
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    std::string target;  // under the test folder
    std::vector<std::string> expected;  // relative to the target
  };
  const std::vector<Case> cases = {
      {"one file", {"/Docs/sub/big.bin"}, "one", {"Docs/sub/big.bin"}},
      {"one folder", {"/Docs/sub"}, "folder", {"Docs/sub/big.bin", "Docs/sub/deeper/c.txt"}},
      {"root label folded", {"/Docs"}, "restored/Docs",
       {"a.txt", "empty.txt", "locked.txt", "sub/big.bin", "sub/deeper/c.txt"}},
      {"file and its folder overlap", {"/Docs/sub/deeper/c.txt", "/Docs/sub/deeper"}, "overlap",
       {"Docs/sub/deeper/c.txt"}},
  };
  const auto original = facts_of(source());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto done = restore(c.paths, out(c.target));
    EXPECT_EQ(done.activity_type, "restore_completed") << done.message;
    const auto got = facts_of(out(c.target));
    std::vector<std::string> names;
    for (const auto& [name, facts] : got) {
      names.push_back(name);
      const std::string in_source = name.starts_with("Docs/") ? name.substr(5) : name;
      EXPECT_EQ(facts, original.at(in_source)) << name;
    }
    EXPECT_EQ(names, c.expected);
  }
}

TEST_F(RestoreRunTest, OneAlteredChunkFailsThatFileOnly) {
  // One downloaded body of c.txt (last in plan order, one file at a time) differs by one byte.
  r_.app->fields().config.backup.max_concurrent_downloads = 1;
  auto descriptors = core::api::new_api_client(r_.cloud.sim->api_url());
  ASSERT_TRUE(descriptors);
  const auto client = descriptors->with_tokens(r_.cloud.access_token, r_.cloud.refresh_token);
  auto tree = core::api::get_snapshot_tree(client, snapshot_id_, std::string_view("/Docs/sub/deeper"), false);
  ASSERT_TRUE(tree && tree->entries.size() == 1 && tree->entries[0].file_id);
  auto urls = core::api::get_restore_urls(client, {"download", {*tree->entries[0].file_id}});
  ASSERT_TRUE(urls && !urls->at(0).chunks.empty());
  const std::string chunk_of_c = urls->at(0).chunks.back().chunk_id;
  std::string body = r_.cloud.sim->stored_chunk_body(chunk_of_c).value();
  body[body.size() / 2] ^= 0x01;
  auto fault = ScriptedFault::answer("GET", "/storage/chunks/:chunk_id", 200, body);
  fault.path_prefix = "/storage/chunks/" + chunk_of_c;
  fault.times = 0;
  r_.cloud.sim->add_fault(fault);

  const auto done = restore({"/Docs"}, out());
  EXPECT_EQ(done.activity_type, "restore_failed");
  EXPECT_TRUE(done.message.starts_with("Restore failed from the restore point of ")) << done.message;
  EXPECT_EQ(done.params->at("error"), "/Docs/sub/deeper/c.txt: Decryption failed - data may be corrupted or wrong key");
  auto got = facts_of(out());
  EXPECT_FALSE(got.contains("Docs/sub/deeper/c.txt"));
  got.erase("Docs/sub/deeper/c.txt");
  auto original = facts_of(source());
  original.erase("sub/deeper/c.txt");
  std::map<std::string, FileFacts> expected;
  for (auto& [name, facts] : original) expected["Docs/" + name] = facts;
  EXPECT_EQ(got, expected);
  // No temporary file stays behind.
  for (const auto& entry : fs::recursive_directory_iterator(out())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();
  }
}

TEST_F(RestoreRunTest, RefusedWhileABackupRuns) {
  ASSERT_TRUE(r_.app->begin_operation({"backup"}));
  const auto answer = post({"/Docs"}, out());
  EXPECT_EQ(answer.status, 409u);
  EXPECT_EQ(answer.body,
            R"({"success":false,"job_id":"","message":"Another operation is already running","code":"operation_busy"})");
  EXPECT_EQ(r_.app->current_operation()->operation_type, "backup");
  EXPECT_FALSE(fs::exists(out() / "Docs"));
  r_.app->end_operation();
  r_.app->wait_for_background_tasks();
}

TEST_F(RestoreRunTest, ProgressMovesAndEndsAtOneHundred) {
  // Shared with the subscriber, which the state keeps as long as it lives; the
  // state itself is reached by address: a copy held in the subscriber would
  // keep the state's fields alive for ever.
  struct Seen {
    std::mutex mutex;
    std::vector<state::OperationStatus> statuses;
  };
  const auto recorded = std::make_shared<Seen>();
  r_.app->subscribe_changes([recorded, app = &*r_.app](state::StateChange change) {
    if (change != state::StateChange::Status) return;
    if (auto status = app->current_operation()) {
      std::lock_guard lock(recorded->mutex);
      recorded->statuses.push_back(*status);
    }
  });
  const auto done = restore({"/Docs"}, out());
  EXPECT_EQ(done.activity_type, "restore_completed");
  std::lock_guard lock(recorded->mutex);
  const auto& seen = recorded->statuses;
  ASSERT_FALSE(seen.empty());
  std::uint64_t most_bytes = 0, most_files = 0;
  float most_progress = 0;
  for (const auto& s : seen) {
    EXPECT_EQ(s.operation_type, "restore");
    most_bytes = std::max(most_bytes, s.bytes_processed);
    most_files = std::max(most_files, s.files_processed);
    most_progress = std::max(most_progress, s.progress);
  }
  EXPECT_GT(seen.size(), 5u);
  EXPECT_EQ(most_files, 5u);
  EXPECT_EQ(most_bytes, 5u + 12u + 300'000u + 70'000u);
  EXPECT_FLOAT_EQ(most_progress, 100.0f);
  EXPECT_EQ(seen.back().files_total, 5u);
}

TEST_F(RestoreRunTest, OutcomesBeforeTheTransfersAreOneActivityEach) {
  struct Case {
    const char* name;
    std::function<void(RouteFixture&)> arrange;
    std::vector<std::string> selections;
    std::string type;
    std::string message;
  };
  const std::string snapshot_route = "/snapshots/:snapshot_id";
  const std::vector<Case> cases = {
      {"no refresh token", [](RouteFixture& r) { r.app->fields().refresh_token_cell->set(std::nullopt); }, {"/Docs"},
       "restore_not_started", "Restore could not start: Not authenticated"},
      {"no start time",
       [&](RouteFixture& r) {
         r.cloud.sim->add_fault(ScriptedFault::answer("GET", snapshot_route, 200, R"({"data":{"id":"x"}})"));
       },
       {"/Docs"}, "restore_not_started", "Restore could not start: The restore point has no start time"},
      {"selection not in the restore point", [](RouteFixture&) {}, {"/Other"}, "restore_failed",
       "Restore preparation failed: Nothing to restore"},
      {"cancel during planning", [](RouteFixture& r) { r.app->fields().cancel_requested = true; }, {"/Docs"},
       "restore_cancelled", "Restore preparation cancelled: Restore cancelled"},
      {"an unsafe name from the service",
       [](RouteFixture& r) {
         r.cloud.sim->add_fault(ScriptedFault::answer("GET", "/snapshots/:snapshot_id/tree", 200,
                                                      R"({"path":"/","entries":[{"name":"Docs","type":"directory"}]})"));
         r.cloud.sim->add_fault(ScriptedFault::answer(
             "GET", "/snapshots/:snapshot_id/tree", 200,
             R"({"path":"/Docs","entries":[{"name":"..","type":"file","file_id":"f","size":1}]})"));
       },
       {"/Docs"}, "restore_failed", "Restore preparation failed: Server returned an unsafe restore path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(r_.app->begin_operation({"restore"}));
    c.arrange(r_);
    restore_task(*r_.app,
                 {snapshot_id_, c.selections, {*parse_relative_path(c.selections[0])}, fs::canonical(r_.fx.tmp.path()), {}});
    r_.app->wait_for_background_tasks();
    const auto newest = r_.app->newest_activities(1).at(0);
    EXPECT_EQ(newest.activity_type, c.type);
    EXPECT_EQ(newest.message, c.message);
    EXPECT_FALSE(r_.app->current_operation());
    EXPECT_FALSE(fs::exists(r_.fx.tmp.path() / "Docs" / ".."  / "out"));
    r_.cloud.sim->clear_faults();
    r_.app->fields().refresh_token_cell->set(r_.cloud.refresh_token);
  }
}

// The restore request builds one signed-in client for its check and the whole
// restore. The sign-in lapses while the descriptor batch is held: the restore
// refreshes once, and every service call after the refresh carries the new token.
TEST_F(RestoreRunTest, OneSignedInClientCarriesTheRestoreThroughARefresh) {
  std::atomic<int> built{0};
  r_.app->fields().options.client_built = [&] { ++built; };
  r_.cloud.sim->add_fault(ScriptedFault::hold("POST", "/files/restore-urls"));
  ASSERT_EQ(post({"/Docs"}, out()).status, 202u);
  while (r_.cloud.sim->held_calls() == 0) std::this_thread::yield();
  ASSERT_TRUE(r_.cloud.sim->advance(std::chrono::hours(2)));
  r_.cloud.sim->clear_faults();
  r_.app->wait_for_background_tasks();
  const auto done = r_.app->newest_activities(1).at(0);
  EXPECT_EQ(done.activity_type, "restore_completed") << done.message;
  EXPECT_EQ(facts_of(out() / "Docs"), facts_of(source()));
  r_.app->fields().options.client_built = nullptr;
  EXPECT_EQ(built.load(), 1);

  const auto fresh = r_.app->fields().access_token_cell->get();
  ASSERT_TRUE(fresh);
  ASSERT_NE(*fresh, r_.cloud.access_token);
  std::size_t refreshes = 0, after = 0;
  for (const auto& request : r_.cloud.sim->requests()) {
    if (request.route == "/auth/refresh") {
      ++refreshes;
      continue;
    }
    // The log keeps the headers of its newest entries only.
    if (request.route.starts_with("/storage/") || request.headers.empty()) continue;
    const std::string expected = "Bearer " + (refreshes == 0 ? r_.cloud.access_token : *fresh);
    EXPECT_EQ(request.header("Authorization").value_or(""), expected) << request.method << " " << request.target;
    after += refreshes > 0;
  }
  EXPECT_EQ(refreshes, 1u);
  EXPECT_GE(after, 2u) << "the batch sent again and the folder listings";
}

TEST_F(RestoreRunTest, CancelDuringTheTransfersLeavesNoTemporaryFile) {
  // The first chunk download is held until the cancel is set.
  r_.app->fields().config.backup.max_concurrent_downloads = 1;
  r_.cloud.sim->add_fault(ScriptedFault::hold("GET", "/storage/chunks/:chunk_id"));
  ASSERT_EQ(post({"/Docs"}, out()).status, 202u);
  while (r_.cloud.sim->held_calls() == 0) std::this_thread::yield();
  r_.call("POST", "/api/cancel");
  r_.cloud.sim->release_holds();
  r_.app->wait_for_background_tasks();
  const auto newest = r_.app->newest_activities(1).at(0);
  EXPECT_EQ(newest.activity_type, "restore_cancelled");
  EXPECT_TRUE(newest.message.starts_with("Restore cancelled from the restore point of ")) << newest.message;
  EXPECT_FALSE(newest.params->contains("error"));
  for (const auto& entry : fs::recursive_directory_iterator(out())) {
    EXPECT_FALSE(entry.is_regular_file()) << entry.path();
  }
}

TEST_F(RestoreRunTest, StoppingDaemonCancelsARestoreButNotABackup) {
  ASSERT_TRUE(r_.app->begin_operation({"backup"}));
  EXPECT_FALSE(cancel_running_restore(*r_.app));
  EXPECT_FALSE(r_.app->fields().cancel_requested.load());
  r_.app->end_operation();

  // The download stays held: the restore must end without waiting for it.
  r_.app->fields().config.backup.max_concurrent_downloads = 1;
  r_.cloud.sim->add_fault(ScriptedFault::hold("GET", "/storage/chunks/:chunk_id"));
  ASSERT_EQ(post({"/Docs"}, out()).status, 202u);
  while (r_.cloud.sim->held_calls() == 0) std::this_thread::yield();
  EXPECT_TRUE(cancel_running_restore(*r_.app));
  r_.app->wait_for_background_tasks();
  r_.cloud.sim->release_holds();
  EXPECT_FALSE(r_.app->current_operation());
  const auto newest = r_.app->newest_activities(1).at(0);
  EXPECT_EQ(newest.activity_type, "restore_cancelled");
  EXPECT_TRUE(newest.message.starts_with("Restore cancelled from the restore point of ")) << newest.message;
  for (const auto& entry : fs::recursive_directory_iterator(out())) {
    EXPECT_FALSE(entry.is_regular_file()) << entry.path();
  }
  EXPECT_FALSE(cancel_running_restore(*r_.app));
}

TEST_F(RestoreRunTest, DescriptorBatchAnswers) {
  const std::string batch_route = "/files/restore-urls";
  const std::string single_route = "/files/:file_id/restore-url";
  auto client = core::api::new_api_client(r_.cloud.sim->api_url());
  ASSERT_TRUE(client);
  const auto api = client->with_tokens(r_.cloud.access_token, r_.cloud.refresh_token);
  auto tree = core::api::get_snapshot_tree(api, snapshot_id_, std::string_view("/Docs"), false);
  ASSERT_TRUE(tree);
  std::vector<PlannedFile> files;
  for (const auto& e : tree->entries) {
    if (e.file_id) files.push_back({*e.file_id, "/Docs/" + e.name, {}, e.size.value_or(0)});
  }
  ASSERT_EQ(files.size(), 3u);
  auto urls = core::api::get_restore_urls(api, {"download", {files[0].file_id, files[1].file_id}});
  ASSERT_TRUE(urls);
  const std::string one = core::json::to_text(urls->at(0)), two = core::json::to_text(urls->at(1));
  struct Case {
    const char* name;
    std::vector<std::size_t> batch;  // indexes into files
    std::vector<ScriptedFault> faults;
    std::string error;  // empty: success
    std::size_t singles;
  };
  const std::vector<Case> cases = {
      {"the service's answer", {0, 1, 2}, {}, "", 0},
      {"an id not asked for", {0}, {ScriptedFault::answer("POST", batch_route, 200, "{\"files\":[" + two + "]}")},
       "Restore descriptor batch contains unexpected or duplicate files", 0},
      {"one id twice", {0, 1}, {ScriptedFault::answer("POST", batch_route, 200, "{\"files\":[" + one + "," + one + "]}")},
       "Restore descriptor batch contains unexpected or duplicate files", 0},
      {"one left out", {0, 1}, {ScriptedFault::answer("POST", batch_route, 200, "{\"files\":[" + one + "]}")},
       "Restore descriptor batch is incomplete", 0},
      {"the same file planned twice", {0, 0}, {ScriptedFault::answer("POST", batch_route, 200, "{\"files\":[" + one + "]}")},
       "Restore descriptor batch is incomplete", 0},
      {"404 falls back to single requests", {0, 1, 2}, {ScriptedFault::answer("POST", batch_route, 404, "gone")}, "", 3},
      {"a refused batch", {0}, {ScriptedFault::answer("POST", batch_route, 503, "busy")}, "Server error: busy", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    r_.cloud.sim->clear_faults();
    r_.cloud.sim->clear_requests();
    for (const auto& f : c.faults) r_.cloud.sim->add_fault(f);
    std::vector<PlannedFile> batch;
    for (std::size_t i : c.batch) batch.push_back(files[i]);
    auto table = fetch_restore_descriptors(*r_.app, *operation_client(*r_.app), batch);
    if (c.error.empty()) {
      ASSERT_TRUE(table) << table.error();
      EXPECT_EQ(table->size(), batch.size());
      for (const auto& f : batch) EXPECT_EQ(table->at(f.file_id).size, f.size);
    } else {
      ASSERT_FALSE(table);
      EXPECT_EQ(table.error(), c.error);
    }
    EXPECT_EQ(r_.cloud.sim->requests_to("POST", single_route).size(), c.singles);
  }
  // A cancel during the single requests stops before the next one.
  r_.cloud.sim->clear_faults();
  r_.cloud.sim->clear_requests();
  r_.cloud.sim->add_fault(ScriptedFault::answer("POST", batch_route, 404, "gone"));
  r_.app->fields().cancel_requested = true;
  auto cancelled = fetch_restore_descriptors(*r_.app, *operation_client(*r_.app), files);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "Restore cancelled");
  EXPECT_TRUE(r_.cloud.sim->requests_to("POST", single_route).empty());
}

TEST_F(RestoreRunTest, FolderMetadataInnermostFirstFromTheParentListing) {
  const fs::path target = fs::canonical(r_.fx.tmp.path()) / "meta";
  for (const char* d : {"a/b/c", "x"}) fs::create_directories(target / d);
  auto folder = open_restore_target(target);
  ASSERT_TRUE(folder) << folder.error();
  const std::vector<PlannedDirectory> planned = {
      {target / "a", "/a"}, {target / "a/b/c", "/a/b/c"}, {target / "a/b", "/a/b"}};
  const std::string tree = "/snapshots/:snapshot_id/tree";
  // Answers in the order the parents are asked: /a/b, /a, /.
  r_.cloud.sim->add_fault(ScriptedFault::answer(
      "GET", tree, 200, R"({"path":"","entries":[{"name":"c","type":"directory","mode":"555","mtime":"2024-03-01T12:00:00+01:00"}]})"));
  r_.cloud.sim->add_fault(ScriptedFault::answer(
      "GET", tree, 200, R"({"path":"","entries":[{"name":"b","type":"directory","mode":"755","mtime":"2016-12-31T23:59:60Z"}]})"));
  r_.cloud.sim->add_fault(ScriptedFault::answer("GET", tree, 200, R"({"path":"","entries":[{"name":"a","type":"directory"}]})"));
  fs::permissions(target / "a" / "b", fs::perms::owner_write, fs::perm_options::remove);
  const auto a_before = fs::last_write_time(target / "a");
  ASSERT_TRUE(apply_directory_metadata(*r_.app, *operation_client(*r_.app), **folder, snapshot_id_, planned));
  std::vector<std::string> asked;
  for (const auto& req : r_.cloud.sim->requests_to("GET", tree)) asked.push_back(req.target.substr(req.target.find('?')));
  EXPECT_EQ(asked, (std::vector<std::string>{"?path=%2Fa%2Fb", "?path=%2Fa", "?path=%2F"}));
  struct stat c{}, b{};
  ASSERT_EQ(::stat((target / "a/b/c").c_str(), &c), 0);
  ASSERT_EQ(::stat((target / "a/b").c_str(), &b), 0);
  EXPECT_EQ(c.st_mode & 0222, 0u);
  EXPECT_EQ(c.st_mtim.tv_sec, 1'709'290'800);  // 2024-03-01 11:00:00 UTC
  EXPECT_NE(b.st_mode & 0200, 0u);
  EXPECT_EQ(b.st_mtim.tv_sec, 1'483'228'800);  // 2017-01-01 00:00:00 UTC
  EXPECT_EQ(fs::last_write_time(target / "a"), a_before);

  struct Case {
    const char* name;
    std::string listing;
    std::string error;
  };
  const std::vector<Case> failures = {
      {"missing", R"({"path":"","entries":[{"name":"y","type":"directory"}]})", "Restored directory metadata missing"},
      {"bad time", R"({"path":"","entries":[{"name":"x","type":"directory","mtime":"yesterday"}]})",
       "Invalid restored directory mtime yesterday: "},
      {"bad mode", R"({"path":"","entries":[{"name":"x","type":"directory","mode":"8"}]})", "invalid digit found in string"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    r_.cloud.sim->clear_faults();
    r_.cloud.sim->add_fault(ScriptedFault::answer("GET", tree, 200, c.listing));
    const std::vector<PlannedDirectory> x = {{target / "x", "/x"}};
    auto applied = apply_directory_metadata(*r_.app, *operation_client(*r_.app), **folder, snapshot_id_, x);
    ASSERT_FALSE(applied);
    EXPECT_TRUE(applied.error().starts_with(c.error)) << applied.error();
  }
  fs::permissions(target / "a/b/c", fs::perms::owner_write, fs::perm_options::add);
}

// 250 small files of one plan backed up into the simulator, and a state
// signed in to it that restores them 64 at once.
class RestoreBatches : public testing::Test {
 protected:
  static cloudsim::SimOptions sim_options() {
    cloudsim::SimOptions options;
    options.logged_body_requests = 4'096;  // the batch bodies stay readable behind the chunk downloads
    return options;
  }

  void SetUp() override {
    ASSERT_TRUE(cloud_.sim);
    fx_.config.server.api_url = cloud_.sim->api_url();
    fx_.config.backup.max_concurrent_downloads = 64;
    app_.emplace(fx_.state());
    state::testing::sign_in_to(*app_, cloud_, state::testing::user_profile());
    const auto key = core::crypto::generate_key();
    cloud_.deposit(key);
    const std::string set = cloud_.add_set(core::crypto::cmk_id(key));
    for (int i = 0; i < 250; ++i) write_file(docs() / name(i), fmt::format("file {}", i), 1'600'000'000);
    auto client = core::api::new_api_client(cloud_.sim->api_url());
    ASSERT_TRUE(client);
    core::backup::BackupEngine engine(client->with_tokens(cloud_.access_token, cloud_.refresh_token), key, nullptr);
    auto backed_up = core::backup::run_backup_engine(engine, set, {{docs()}, {}, std::nullopt}, nullptr);
    ASSERT_TRUE(backed_up);
    snapshot_id_ = backed_up->snapshot_id;
  }

  static std::string name(int i) { return fmt::format("f{:03}.txt", i); }
  fs::path docs() const { return fx_.tmp.path() / "Many"; }
  fs::path target() const { return fx_.tmp.path() / "out"; }

  // Restores the folder into the target through `files` (the platform's when
  // none); the newest activity.
  state::ActivityRecord restore(std::shared_ptr<DurableFileLayer> files = nullptr) {
    WorkerOptions options;
    options.files = std::move(files);
    const auto answer = restore_handler(*app_, {snapshot_id_, {"/Many"}, target().string()}, options);
    EXPECT_EQ(answer.status, 202u) << answer.body;
    app_->wait_for_background_tasks();
    return app_->newest_activities(1).at(0);
  }

  state::testing::Cloud cloud_{sim_options()};
  state::testing::StateFixture fx_;
  std::optional<state::AppState> app_;
  std::string snapshot_id_;
};

TEST_F(RestoreBatches, TwoHundredFiftyFilesInThreeDescriptorRequests) {
  cloud_.sim->clear_requests();
  EXPECT_EQ(restore().activity_type, "restore_completed");
  std::vector<std::size_t> sizes;
  for (const auto& req : cloud_.sim->requests_to("POST", "/files/restore-urls")) {
    auto body = core::json::parse(req.body);
    ASSERT_TRUE(body && body->find("file_ids")) << req.body;
    sizes.push_back(body->find("file_ids")->array()->size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50}));
  EXPECT_EQ(facts_of(target() / "Many").size(), 250u);
}

// Over an existing copy (some files changed, some gone), every file is
// flushed in a batch before its rename and its folder after it; a failing
// flush fails the restore and leaves every file as it was.
TEST_F(RestoreBatches, OverAnExistingCopyEachBatchIsFlushedBeforeItsRenames) {
  ASSERT_EQ(restore().activity_type, "restore_completed");
  const auto spoil = [&] {
    for (int i = 0; i < 250; i += 3) write_file(target() / "Many" / name(i), "changed, longer than before", 1);
    for (int i = 1; i < 250; i += 5) fs::remove(target() / "Many" / name(i));
  };
  spoil();

  auto layer = std::make_shared<recording::RecordingFileLayer>();
  ASSERT_EQ(restore(layer).activity_type, "restore_completed");
  EXPECT_EQ(recording::order_faults(layer->events()), std::vector<std::string>{});
  EXPECT_EQ(layer->count(recording::FileEvent::Kind::Rename), 250u);
  EXPECT_LE(layer->count(recording::FileEvent::Kind::Sync), 3u) << "files are flushed together";
  const std::size_t batch_cap = DurableBatches::for_open_files(platform::open_file_limit()).max_files;
  for (const auto& event : layer->events()) EXPECT_LE(event.temporaries.size(), batch_cap);
  auto expected = facts_of(docs());
  EXPECT_EQ(facts_of(target() / "Many"), expected);

  spoil();
  const auto before = facts_of(target() / "Many");
  auto failing = std::make_shared<recording::RecordingFileLayer>();
  failing->fail_sync = [](std::size_t) { return true; };
  const auto failed = restore(failing);
  EXPECT_EQ(failed.activity_type, "restore_failed");
  EXPECT_TRUE(failed.params->at("error").ends_with(core::IoError::from_os(EIO).message())) << failed.params->at("error");
  EXPECT_EQ(failing->count(recording::FileEvent::Kind::Rename), 0u);
  EXPECT_EQ(facts_of(target() / "Many"), before);
  for (const auto& entry : fs::recursive_directory_iterator(target())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();
  }
}

TEST(RestoreRequest, RefusalsAnswerAJobResponse) {
  struct Case {
    const char* name;
    std::string body;
    unsigned status;
    std::string answer;
  };
  RouteFixture r;
  const fs::path file = r.fx.tmp.path() / "a-file";
  std::ofstream(file) << "x";
  const std::string target = (r.fx.tmp.path() / "t").string();
  auto body = [](std::string paths, std::string target) {
    return fmt::format(R"({{"snapshot_id":"s","paths":{},"target_path":"{}"}})", paths, target);
  };
  auto refusal = [](std::string message, std::string code = {}) {
    return fmt::format(R"({{"success":false,"job_id":"","message":"{}"{}}})", message,
                       code.empty() ? "" : fmt::format(R"(,"code":"{}")", code));
  };
  const std::vector<Case> cases = {
      {"no paths", body("[]", target), 400, refusal("Select at least one file or directory to restore")},
      {"empty target", body(R"(["/a"])", ""), 400,
       refusal("Target path could not be resolved: Invalid argument (os error 22)", "invalid_restore_destination")},
      {"relative target", body(R"(["/a"])", "t"), 400,
       refusal("Target path must be an absolute path", "invalid_restore_destination")},
      {"unknown restore point", body(R"(["/a"])", target), 404, refusal("Snapshot not found")},
      {"target is a file", body(R"(["/a"])", file.string()), 400,
       refusal("Target path is not writable: Not a directory (os error 20)", "invalid_restore_destination")},
      {"root", body(R"(["/"])", target), 400, refusal("Invalid restore path")},
      {"dot", body(R"(["."])", target), 400, refusal("Invalid restore path")},
      {"climbing", body(R"(["/a","/a/../../b"])", target), 400, refusal("Invalid restore path")},
      {"drive", body(R"(["/C:\\x"])", target), 400, refusal("Invalid restore path")},
      {"missing field", R"({"snapshot_id":"s","paths":["/a"]})", 422, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = r.call("POST", "/api/restore", c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(answer.body, c.answer);
    }
    EXPECT_FALSE(r.app->current_operation());
  }
  // A refused request leaves no folder behind.
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(r.app->newest_activities(5).empty());
}

}  // namespace
}  // namespace ormavel::daemon::restore
