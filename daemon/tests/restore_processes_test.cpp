// A restore through the two programs as a user meets them: a folder backed
// up by another device of the same subscriber into the simulator's process,
// then restored by the daemon's process into a new folder.
#include <chrono>
#include <cstdlib>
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
#include "ormavel/core/random.h"
#include "process_test_support.h"
#include "test_dir.h"

namespace {

using namespace std::chrono_literals;
using namespace process_test;
namespace http = ormavel::core::http;
namespace core = ormavel::core;

TEST(RestoreProcesses, FolderOfAnotherDeviceRestoredByTheDaemon) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus == nullptr || *bus == '\0') GTEST_SKIP() << "no session bus for the secure store";
  TestDir dir;
  Program sim(dir.path(), "cloudsim", {ORMAVEL_CLOUDSIM_BINARY, "--port", "0"}, {"PATH=/usr/bin:/bin"});
  const std::string api_url = sim.wait_for(sim.output(), std::regex("API URL: (\\S+)"));
  ASSERT_FALSE(api_url.empty()) << read_text(sim.output());
  const std::string sim_base = api_url.substr(0, api_url.find("/api/v1"));
  http::Client client;
  auto send = [&](std::string method, std::string url, std::string body,
                  std::optional<std::string> token = std::nullopt, std::string token_header = "Authorization") {
    http::Request request;
    request.method = std::move(method);
    request.url = std::move(url);
    if (token) request.headers.set(token_header, token_header == "Authorization" ? "Bearer " + *token : *token);
    if (!body.empty()) request.headers.set("Content-Type", "application/json");
    request.body = std::move(body);
    auto answer = client.send(request);
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().message());
    return answer.value_or(http::Response{});
  };
  auto approve = [&](const std::string& user_code) {
    EXPECT_EQ(send("POST", sim_base + "/_sim/device/approve", R"({"user_code":")" + user_code + R"("})").status, 204);
  };

  // The other device signs in and backs the folder up.
  const auto start = send("POST", api_url + "/auth/device/start",
                          R"({"device_name":"Laptop","platform":"windows","client_version":"1.0","hardware_fingerprint":"fp"})");
  approve(field(start.body, "user_code"));
  const auto tokens = send("POST", api_url + "/auth/device/poll", R"({"device_code":")" + field(start.body, "device_code") + R"("})");
  const std::string access = field(tokens.body, "access_token");
  ASSERT_FALSE(access.empty()) << tokens.body;
  auto api = core::api::new_api_client(api_url);
  ASSERT_TRUE(api);
  const auto laptop = api->with_tokens(access, field(tokens.body, "refresh_token"));
  const core::crypto::Key key = core::crypto::generate_key();
  ASSERT_TRUE(core::api::put_key(laptop, core::crypto::cmk_id(key), {core::base64_encode(key.bytes())}));
  core::api::CreateRemoteBackupSet set;
  set.device_id = field(tokens.body, "device_id");
  set.name = "Photos";
  set.paths = {(dir / "Photos").string()};
  set.schedule.mode = "interval";
  set.encryption.client_master_key_id = core::crypto::cmk_id(key);
  auto created = core::api::create_backup_set(laptop, set);
  ASSERT_TRUE(created) << created.error().message();
  std::filesystem::create_directories(dir / "Photos" / "album");
  write_text(dir / "Photos" / "one.txt", "first photo");
  std::string big(200'000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
  write_text(dir / "Photos" / "album" / "two.bin", big);
  core::backup::BackupEngine engine(laptop, key, nullptr);
  core::config::BackupConfig small_chunks;
  small_chunks.chunk_size_bytes = 65'536;
  engine.set_settings(*core::chunking::apply_backup_config({}, small_chunks));
  auto backed_up = core::backup::run_backup_engine(engine, created->id, {{dir / "Photos"}, {}, std::nullopt}, nullptr);
  ASSERT_TRUE(backed_up) << backed_up.error().message();

  // This computer's daemon signs in as the same subscriber.
  std::filesystem::create_directories(dir / "config");
  write_text(dir / "daemon.toml",
             "[server]\napi_url = \"" + api_url + "\"\n[daemon]\nport = " + std::to_string(free_port()) + "\n");
  Program daemon(dir.path(), "daemon", {ORMAVEL_DAEMON_BINARY},
                 {"PATH=/usr/bin:/bin", "HOME=" + dir.path().string(), "XDG_CONFIG_HOME=" + (dir / "config").string(),
                  "ORMAVEL_DATA_DIR=" + (dir / "data").string(), "ORMAVEL_CONFIG=" + (dir / "daemon.toml").string(),
                  std::string("DBUS_SESSION_BUS_ADDRESS=") + bus,
                  "ORMAVEL_KEYRING_SERVICE=ormavel.restore-processes." + core::uuid_v4(), "NO_COLOR=1"});
  const std::string port =
      daemon.wait_for(dir / "data" / "ormavel-daemon.log", std::regex("Successfully bound to port (\\d+)"));
  ASSERT_FALSE(port.empty()) << read_text(daemon.output());
  const std::string token = read_text(dir / "data" / "local-api-token");
  const std::string base = "http://127.0.0.1:" + port;
  auto call = [&](std::string method, std::string path, std::string body = {}) {
    return send(std::move(method), base + path, std::move(body), token, "x-ormavel-ui-token");
  };
  const auto signin = call("POST", "/api/auth/start", "{}");
  approve(field(signin.body, "user_code"));
  const auto polled = call("POST", "/api/auth/poll", R"({"device_code":")" + field(signin.body, "device_code") + R"("})");
  ASSERT_EQ(field(polled.body, "status"), "approved") << polled.body;
  ASSERT_EQ(call("POST", "/api/status/sync").status, 200);

  const auto restore = call("POST", "/api/restore",
                            R"({"snapshot_id":")" + backed_up->snapshot_id + R"(","paths":["/Photos"],"target_path":")" +
                                (dir / "restored" / "Photos").string() + R"("})");
  ASSERT_EQ(restore.status, 202) << restore.body;
  EXPECT_EQ(field(restore.body, "message"), "Restore operation started");
  EXPECT_EQ(field(restore.body, "job_id").size(), 36u);

  std::string activities;
  for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
    activities = call("GET", "/api/activity?limit=5").body;
    if (activities.find("\"restore_completed\"") != std::string::npos ||
        activities.find("\"restore_failed\"") != std::string::npos)
      break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(activities.find("\"restore_completed\""), std::string::npos) << activities;
  EXPECT_EQ(read_text(dir / "restored" / "Photos" / "one.txt"), "first photo");
  EXPECT_EQ(read_text(dir / "restored" / "Photos" / "album" / "two.bin"), big);
}

}  // namespace
