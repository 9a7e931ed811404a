#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "ormavel/core/api/endpoints.h"
#include "ormavel/core/backup/upload.h"
#include "ormavel/core/chunking/engine_settings.h"
#include "ormavel/core/crypto/keys.h"
#include "ormavel/core/json/value.h"
#include "restore/restore_task.h"
#include "route_test_support.h"

namespace ormavel::daemon::restore {
namespace {

namespace fs = std::filesystem;
using cloudsim::ScriptedFault;
using state::testing::RouteFixture;

std::string filler(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  for (auto& c : out) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return out;
}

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
  EXPECT_EQ(done.params->at("error"), "Decryption failed - data may be corrupted or wrong key");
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
  std::mutex mutex;
  std::vector<state::OperationStatus> seen;
  r_.app->subscribe_changes([&, app = *r_.app](state::StateChange change) {
    if (change != state::StateChange::Status) return;
    if (auto status = app.current_operation()) {
      std::lock_guard lock(mutex);
      seen.push_back(*status);
    }
  });
  const auto done = restore({"/Docs"}, out());
  EXPECT_EQ(done.activity_type, "restore_completed");
  std::lock_guard lock(mutex);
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
  // A refused request keeps the target folder it created.
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_TRUE(r.app->newest_activities(5).empty());
}

}  // namespace
}  // namespace ormavel::daemon::restore
