// A device sign-in through the two programs as a user meets them: the
// simulator's process as the service, the daemon's process as the computer,
// and the simulator's confirmation page in the place of the browser.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "file_probe.h"
#include "ormavel/core/http/client.h"
#include "ormavel/core/json/value.h"
#include "ormavel/core/random.h"
#include "test_dir.h"

namespace {

using namespace std::chrono_literals;
namespace http = ormavel::core::http;
namespace json = ormavel::core::json;

// A program run with its output in a file, killed when the test ends.
class Program {
 public:
  Program(const std::filesystem::path& dir, std::string name, std::vector<std::string> args,
          std::vector<std::string> env)
      : output_(dir / (name + ".out")) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, output_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The first match of `pattern`'s group in the output, waiting up to 20 s for it.
  std::string wait_for(const std::filesystem::path& file, const std::regex& pattern) const {
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
      std::smatch match;
      const std::string text = read_text(file);
      if (std::regex_search(text, match, pattern)) return match[1];
      std::this_thread::sleep_for(10ms);
    }
    return {};
  }
  const std::filesystem::path& output() const { return output_; }

 private:
  std::filesystem::path output_;
  pid_t pid_ = -1;
};

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

std::string field(const std::string& body, std::string_view key) {
  auto value = json::parse(body);
  const json::Value* found = value ? value->find(key) : nullptr;
  return found && found->string() ? *found->string() : std::string();
}

// The simulator's and the daemon's processes, the daemon pointed at the simulator.
class SignInProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (bus == nullptr || *bus == '\0') GTEST_SKIP() << "no session bus for the secure store";
    sim_.emplace(dir_.path(), "cloudsim", std::vector<std::string>{ORMAVEL_CLOUDSIM_BINARY, "--port", "0"},
                 std::vector<std::string>{"PATH=/usr/bin:/bin"});
    api_url_ = sim_->wait_for(sim_->output(), std::regex("API URL: (\\S+)"));
    ASSERT_FALSE(api_url_.empty()) << read_text(sim_->output());

    std::filesystem::create_directories(dir_ / "config");
    write_text(dir_ / "daemon.toml",
               "[server]\napi_url = \"" + api_url_ + "\"\n[daemon]\nport = " + std::to_string(free_port()) + "\n");
    daemon_.emplace(dir_.path(), "daemon", std::vector<std::string>{ORMAVEL_DAEMON_BINARY},
                    std::vector<std::string>{
                        "PATH=/usr/bin:/bin", "HOME=" + dir_.path().string(),
                        "XDG_CONFIG_HOME=" + (dir_ / "config").string(), "ORMAVEL_DATA_DIR=" + (dir_ / "data").string(),
                        "ORMAVEL_CONFIG=" + (dir_ / "daemon.toml").string(),
                        std::string("DBUS_SESSION_BUS_ADDRESS=") + bus,
                        "ORMAVEL_KEYRING_SERVICE=ormavel.signin-processes." + ormavel::core::uuid_v4(), "NO_COLOR=1"});
    const std::string port =
        daemon_->wait_for(dir_ / "data" / "ormavel-daemon.log", std::regex("Successfully bound to port (\\d+)"));
    ASSERT_FALSE(port.empty()) << read_text(daemon_->output());
    token_ = read_text(dir_ / "data" / "local-api-token");
    base_ = "http://127.0.0.1:" + port;
  }

  http::Response call(std::string method, std::string path, std::string body = {}) {
    http::Request request;
    request.method = std::move(method);
    request.url = base_ + path;
    request.headers.set("x-ormavel-ui-token", token_);
    if (!body.empty()) request.headers.set("Content-Type", "application/json");
    request.body = std::move(body);
    auto answer = client_.send(request);
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().message());
    return answer.value_or(http::Response{});
  }
  // A call of the simulator's control API, which stands in for the user's browser.
  http::Response control(std::string path, std::string body) {
    http::Request request;
    request.method = "POST";
    request.url = api_url_.substr(0, api_url_.find("/api/v1")) + "/_sim/" + path;
    request.headers.set("Content-Type", "application/json");
    request.body = std::move(body);
    auto answer = client_.send(request);
    EXPECT_TRUE(answer);
    return answer.value_or(http::Response{});
  }
  // Starts a sign-in, has the user confirm it and polls once more; the last poll's answer.
  http::Response sign_in() {
    const auto started = call("POST", "/api/auth/start", "{}");
    EXPECT_EQ(started.status, 200) << started.body;
    const std::string device_code = field(started.body, "device_code");
    EXPECT_EQ(field(call("POST", "/api/auth/poll", R"({"device_code":")" + device_code + R"("})").body, "status"),
              "pending");
    const auto approved = control("device/approve", R"({"user_code":")" + field(started.body, "user_code") + R"("})");
    EXPECT_EQ(approved.status, 204) << approved.body;
    return call("POST", "/api/auth/poll", R"({"device_code":")" + device_code + R"("})");
  }

  TestDir dir_;
  std::optional<Program> sim_;
  std::optional<Program> daemon_;
  std::string api_url_;
  std::string token_;
  std::string base_;
  http::Client client_;
};

TEST_F(SignInProcesses, ApprovedInTheBrowserThenSignedIn) {
  const auto polled = sign_in();
  EXPECT_EQ(field(polled.body, "status"), "approved") << polled.body;
  const auto status = call("GET", "/api/status");
  auto parsed = json::parse(status.body);
  ASSERT_TRUE(parsed && parsed->find("user"));
  EXPECT_EQ(field(json::to_text(*parsed->find("user")), "email"), "user@example.test");
  EXPECT_NE(status.body.find(R"("authenticated":true)"), std::string::npos) << status.body;
}

TEST_F(SignInProcesses, OrganisationPolicyBecomesAMandatedPlanAfterSignIn) {
  const auto added = control("subscribers", R"({"type":"organization","name":"Acme","email":"it@acme.test"})");
  ASSERT_EQ(added.status, 200) << added.body;
  const auto put_policy = [&](int version) {
    return control("org-policies", R"({"id":"finance","name":"Finance","organization_id":")" +
                                       field(added.body, "subscriber_id") + R"(","version":)" +
                                       std::to_string(version) + R"(,"rules":[{"path":"C:\\Finance"}]})");
  };
  ASSERT_EQ(put_policy(1).status, 204);
  EXPECT_EQ(field(sign_in().body, "status"), "approved");
  // Also as an event to the device, should the loop's first reconcile have come before the sign-in was verified.
  ASSERT_EQ(put_policy(2).status, 204);

  // The policy loop reconciles once it sees the sign-in; its plan lands in the profile's registry.
  std::string registry;
  for (auto deadline = std::chrono::steady_clock::now() + 40s;
       registry.find("orgpol-finance") == std::string::npos && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);
    std::error_code ec;
    for (const auto& profile : std::filesystem::directory_iterator(dir_ / "data" / "subscribers", ec)) {
      registry = read_text(profile.path() / "backup_sets.json");
    }
  }
  auto parsed = json::parse(registry);
  ASSERT_TRUE(parsed) << registry << read_text(daemon_->output());
  const json::Value* plans = parsed->find("backup_sets");
  ASSERT_TRUE(plans && plans->array() && plans->array()->size() == 1) << registry;
  const json::Value& plan = plans->array()->front();
  EXPECT_EQ(field(json::to_text(plan), "id"), "orgpol-finance");
  EXPECT_EQ(field(json::to_text(plan), "name"), "[Org] Finance");
  EXPECT_EQ(field(json::to_text(plan), "status"), "active");
  EXPECT_NE(registry.find(R"("is_org_mandated": true)"), std::string::npos) << registry;
}

}  // namespace
