// A restore through the two programs as a user meets them: a folder backed
// up by another device of the same subscriber into the simulator's process,
// then restored by the daemon's process into a new folder; and a daemon
// stopped in the middle of a restore.
#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "file_probe.h"
#include "ormavel/core/api/endpoints.h"
#include "ormavel/core/backup/upload.h"
#include "ormavel/core/chunking/engine_settings.h"
#include "ormavel/core/crypto/keys.h"
#include "ormavel/core/encoding.h"
#include "process_test_support.h"

namespace {

using namespace std::chrono_literals;
using namespace process_test;
namespace core = ormavel::core;
namespace fs = std::filesystem;

// Another device of the subscriber signs in to the simulator and backs
// `folder` up; the restore point's id.
std::string backed_up_by_another_device(const TwoPrograms& p, const fs::path& folder) {
  const auto sim_api = [&](std::string path, std::string body) {
    http::Request request;
    request.method = "POST";
    request.url = p.api_url + path;
    request.headers.set("Content-Type", "application/json");
    request.body = std::move(body);
    auto answer = p.client.send(request);
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().message());
    return answer.value_or(http::Response{});
  };
  const auto start = sim_api("/auth/device/start",
                             R"({"device_name":"Laptop","platform":"windows","client_version":"1.0","hardware_fingerprint":"fp"})");
  p.approve(field(start.body, "user_code"));
  const auto tokens = sim_api("/auth/device/poll", R"({"device_code":")" + field(start.body, "device_code") + R"("})");
  const std::string access = field(tokens.body, "access_token");
  EXPECT_FALSE(access.empty()) << tokens.body;
  auto api = core::api::new_api_client(p.api_url);
  if (!api) return {};
  const auto laptop = api->with_tokens(access, field(tokens.body, "refresh_token"));
  const core::crypto::Key key = core::crypto::generate_key();
  EXPECT_TRUE(core::api::put_key(laptop, core::crypto::cmk_id(key), {core::base64_encode(key.bytes())}));
  core::api::CreateRemoteBackupSet set;
  set.device_id = field(tokens.body, "device_id");
  set.name = folder.filename().string();
  set.paths = {folder.string()};
  set.schedule.mode = "interval";
  set.encryption.client_master_key_id = core::crypto::cmk_id(key);
  auto created = core::api::create_backup_set(laptop, set);
  if (!created) {
    ADD_FAILURE() << created.error().message();
    return {};
  }
  core::backup::BackupEngine engine(laptop, key, nullptr);
  core::config::BackupConfig small_chunks;
  small_chunks.chunk_size_bytes = 65'536;
  engine.set_settings(*core::chunking::apply_backup_config({}, small_chunks));
  auto backed_up = core::backup::run_backup_engine(engine, created->id, {{folder}, {}, std::nullopt}, nullptr);
  if (!backed_up) {
    ADD_FAILURE() << backed_up.error().message();
    return {};
  }
  return backed_up->snapshot_id;
}

// This computer's daemon signs in as the same subscriber and syncs.
void sign_in_daemon(const TwoPrograms& p) {
  sign_in(p);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  ASSERT_EQ(p.call("POST", "/api/status/sync").status, 200);
}

http::Response post_restore(const TwoPrograms& p, const std::string& snapshot_id, const std::string& selection,
                            const fs::path& target) {
  return p.call("POST", "/api/restore",
                R"({"snapshot_id":")" + snapshot_id + R"(","paths":[")" + selection + R"("],"target_path":")" +
                    target.string() + R"("})");
}

TEST(RestoreProcesses, FolderOfAnotherDeviceRestoredByTheDaemon) {
  const char* bus = TwoPrograms::session_bus();
  if (bus == nullptr) GTEST_SKIP() << "no session bus for the secure store";
  TwoPrograms p;
  p.start(bus, "ormavel.restore-processes");
  ASSERT_FALSE(p.base.empty());
  const fs::path photos = p.dir / "Photos";
  fs::create_directories(photos / "album");
  write_text(photos / "one.txt", "first photo");
  std::string big(200'000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
  write_text(photos / "album" / "two.bin", big);
  const std::string snapshot_id = backed_up_by_another_device(p, photos);
  ASSERT_FALSE(snapshot_id.empty());
  sign_in_daemon(p);

  const auto restore = post_restore(p, snapshot_id, "/Photos", p.dir / "restored" / "Photos");
  ASSERT_EQ(restore.status, 202) << restore.body;
  EXPECT_EQ(field(restore.body, "message"), "Restore operation started");
  EXPECT_EQ(field(restore.body, "job_id").size(), 36u);

  std::string activities;
  for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
    activities = p.call("GET", "/api/activity?limit=5").body;
    if (activities.find("\"restore_completed\"") != std::string::npos ||
        activities.find("\"restore_failed\"") != std::string::npos)
      break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(activities.find("\"restore_completed\""), std::string::npos) << activities;
  EXPECT_EQ(read_text(p.dir / "restored" / "Photos" / "one.txt"), "first photo");
  EXPECT_EQ(read_text(p.dir / "restored" / "Photos" / "album" / "two.bin"), big);
}

TEST(RestoreProcesses, StoppedDaemonCancelsItsRestoreAndLeavesNoPartialFile) {
  const char* bus = TwoPrograms::session_bus();
  if (bus == nullptr) GTEST_SKIP() << "no session bus for the secure store";
  TwoPrograms p;
  p.start(bus, "ormavel.restore-processes");
  ASSERT_FALSE(p.base.empty());
  const fs::path songs = p.dir / "Songs";
  fs::create_directories(songs);
  write_text(songs / "long.bin", std::string(300'000, 's'));
  const std::string snapshot_id = backed_up_by_another_device(p, songs);
  ASSERT_FALSE(snapshot_id.empty());
  sign_in_daemon(p);

  // Every chunk download now takes ten minutes.
  const auto slowed = p.control(
      "faults", R"({"kind":"delay","method":"GET","path_prefix":"/storage/","delay_ms":600000,"times":0})");
  ASSERT_EQ(slowed.status, 204) << slowed.body;
  const fs::path target = p.dir / "restored";
  ASSERT_EQ(post_restore(p, snapshot_id, "/Songs", target).status, 202);
  // The first download waits once the file's temporary file is there.
  bool downloading = false;
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       !downloading && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(target, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename().string().starts_with(".tmp")) downloading = true;
    }
  }
  ASSERT_TRUE(downloading);

  EXPECT_EQ(p.daemon->interrupt_and_wait(20s), 0) << read_text(p.daemon->output());
  EXPECT_NE(read_text(p.dir / "data" / "ormavel-daemon.log").find("Daemon stopped"), std::string::npos);
  for (const auto& entry : fs::recursive_directory_iterator(target)) {
    EXPECT_FALSE(entry.is_regular_file()) << entry.path();
  }
  std::string activities;
  for (const auto& entry : fs::recursive_directory_iterator(p.dir / "data")) {
    if (entry.path().filename() == "activities.json") activities += read_text(entry.path());
  }
  EXPECT_NE(activities.find("\"restore_cancelled\""), std::string::npos) << activities;
  EXPECT_NE(activities.find("Restore cancelled from the restore point of "), std::string::npos) << activities;
}

}  // namespace
