// A device sign-in through the two programs as a user meets them: the
// simulator's process as the service, the daemon's process as the computer,
// and the simulator's confirmation page in the place of the browser.
#include <cstdlib>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "ormavel/core/http/client.h"
#include "ormavel/core/json/value.h"
#include "ormavel/core/random.h"
#include "process_test_support.h"
#include "test_dir.h"

namespace {

using namespace std::chrono_literals;
namespace http = ormavel::core::http;
namespace json = ormavel::core::json;
using namespace ormavel::process_test;

TEST(SignInProcesses, ApprovedInTheBrowserThenSignedIn) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus == nullptr || *bus == '\0') GTEST_SKIP() << "no session bus for the secure store";
  TestDir dir;
  Program sim(dir.path(), "cloudsim", {ORMAVEL_CLOUDSIM_BINARY, "--port", "0"}, {"PATH=/usr/bin:/bin"});
  const std::string api_url = sim.wait_for(sim.output(), std::regex("API URL: (\\S+)"));
  ASSERT_FALSE(api_url.empty()) << read_text(sim.output());

  std::filesystem::create_directories(dir / "config");
  write_text(dir / "daemon.toml",
             "[server]\napi_url = \"" + api_url + "\"\n[daemon]\nport = " + std::to_string(free_port()) + "\n");
  Program daemon(dir.path(), "daemon", {ORMAVEL_DAEMON_BINARY},
                 {"PATH=/usr/bin:/bin", "HOME=" + dir.path().string(), "XDG_CONFIG_HOME=" + (dir / "config").string(),
                  "ORMAVEL_DATA_DIR=" + (dir / "data").string(), "ORMAVEL_CONFIG=" + (dir / "daemon.toml").string(),
                  std::string("DBUS_SESSION_BUS_ADDRESS=") + bus,
                  "ORMAVEL_KEYRING_SERVICE=ormavel.signin-processes." + ormavel::core::uuid_v4(), "NO_COLOR=1"});
  const std::string port =
      daemon.wait_for(dir / "data" / "ormavel-daemon.log", std::regex("Successfully bound to port (\\d+)"));
  ASSERT_FALSE(port.empty()) << read_text(daemon.output());
  const std::string token = read_text(dir / "data" / "local-api-token");

  http::Client client;
  const std::string base = "http://127.0.0.1:" + port;
  auto call = [&](std::string method, std::string path, std::string body = {}) {
    http::Request request;
    request.method = std::move(method);
    request.url = base + path;
    request.headers.set("x-ormavel-ui-token", token);
    if (!body.empty()) request.headers.set("Content-Type", "application/json");
    request.body = std::move(body);
    auto answer = client.send(request);
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().message());
    return answer.value_or(http::Response{});
  };

  const auto started = call("POST", "/api/auth/start", "{}");
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string device_code = field(started.body, "device_code");
  EXPECT_EQ(field(call("POST", "/api/auth/poll", R"({"device_code":")" + device_code + R"("})").body, "status"),
            "pending");

  // The user confirms the code; the simulator's control API stands in for the browser.
  http::Request approve;
  approve.method = "POST";
  approve.url = api_url.substr(0, api_url.find("/api/v1")) + "/_sim/device/approve";
  approve.headers.set("Content-Type", "application/json");
  approve.body = R"({"user_code":")" + field(started.body, "user_code") + R"("})";
  auto approved = client.send(approve);
  ASSERT_TRUE(approved);
  EXPECT_EQ(approved->status, 204) << approved->body;

  const auto polled = call("POST", "/api/auth/poll", R"({"device_code":")" + device_code + R"("})");
  EXPECT_EQ(field(polled.body, "status"), "approved") << polled.body;
  const auto status = call("GET", "/api/status");
  auto parsed = json::parse(status.body);
  ASSERT_TRUE(parsed && parsed->find("user"));
  EXPECT_EQ(field(json::to_text(*parsed->find("user")), "email"), "user@example.test");
  EXPECT_NE(status.body.find(R"("authenticated":true)"), std::string::npos) << status.body;
}

}  // namespace
