// The two programs as processes, as a user meets them: the simulator's
// process as the service, the daemon's process as the computer, and the
// simulator's control API in the place of the browser.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_reports.h"
#include "file_probe.h"
#include "sanitized_build.h"
#include "ormavel/core/http/client.h"
#include "ormavel/core/json/value.h"
#include "ormavel/core/random.h"
#include "test_dir.h"

namespace process_test {

using namespace std::chrono_literals;
namespace http = ormavel::core::http;
namespace json = ormavel::core::json;

// A program run with its output in a file (kept over restarts), ended when
// the test ends: killed, or under AddressSanitizer stopped with SIGTERM so
// that its leak check runs at exit.
class Program {
 public:
  Program(const std::filesystem::path& dir, std::string name, std::vector<std::string> args,
          std::vector<std::string> env)
      : output_(dir / (name + ".out")) {
    child_reports::add_options(env, dir, name);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, output_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program() { end(); }

  void end() {
#ifdef __SANITIZE_ADDRESS__
    if (pid_ > 0 && ::kill(pid_, SIGTERM) == 0 && wait_exit(30s)) return;
#endif
    kill_now();
  }

  // Ends the program at once, as a power cut would.
  void kill_now() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  void signal(int number) const {
    if (pid_ > 0) ::kill(pid_, number);
  }
  // Waits up to `limit` for the program to end; its exit status, or nothing
  // when it still runs.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    for (auto deadline = std::chrono::steady_clock::now() + limit; pid_ > 0;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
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
  pid_t pid() const { return pid_; }

  // Sends SIGINT (the user's Ctrl+C) and waits up to `limit` for the exit:
  // the exit status, or -1 when the program still runs (or did not start).
  int interrupt_and_wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0 || ::kill(pid_, SIGINT) != 0) return -1;
    for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

 private:
  std::filesystem::path output_;
  pid_t pid_ = -1;
};

inline std::uint16_t free_port() {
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

// The text at `key` of a JSON object, "" when there is none.
inline std::string field(const std::string& body, std::string_view key) {
  auto value = json::parse(body);
  const json::Value* found = value ? value->find(key) : nullptr;
  return found && found->string() ? *found->string() : std::string();
}

// The simulator and a daemon pointed at it, each in `dir`. REQUIRES a session
// bus for the daemon's secure store (see `session_bus`).
struct TwoPrograms {
  TestDir dir;
  std::unique_ptr<Program> sim;
  std::unique_ptr<Program> daemon;
  std::string api_url;
  std::string base;
  std::string token;
  http::Client client;
  // Appended to the daemon's configuration file (sections of its own).
  std::string extra_config;
  // The program started as the daemon, and variables added to its environment
  // (an entry replaces the default of the same name).
  std::string daemon_binary = ORMAVEL_DAEMON_BINARY;
  std::vector<std::string> daemon_env;
  // Put before the daemon's program (a loader such as Wine's); absolute paths.
  std::vector<std::string> daemon_launcher;
  // A local path as the daemon names it (a loader may map it to another form).
  std::function<std::string(const std::filesystem::path&)> daemon_path = [](const std::filesystem::path& path) {
    return path.string();
  };
  // Added to the simulator's command line.
  std::vector<std::string> sim_arguments;
  // A failed test shows what both programs wrote, the daemon's earlier logs too.
  ~TwoPrograms() {
    if (daemon) daemon->end();
    if (sim) sim->end();
    child_reports::check_and_keep(dir.path());
    if (!::testing::Test::HasFailure() && std::getenv("ORMAVEL_TEST_SHOW_LOGS") == nullptr) return;
    std::error_code ec;
    for (int n = 0; n < daemon_starts - 1; ++n) {
      std::cerr << "---- daemon log " << n << "\n" << read_text(dir / ("daemon-" + std::to_string(n) + ".log"));
    }
    std::cerr << "---- daemon log\n" << read_text(dir / "data" / "ormavel-daemon.log") << "---- daemon output\n"
              << (daemon ? read_text(daemon->output()) : std::string()) << "---- simulator\n"
              << (sim ? read_text(sim->output()) : std::string());
  }

  // The bus and the secure store's service name, kept over restarts.
  std::string bus_address;
  std::string keyring_service;
  int daemon_starts = 0;

  // The bus address, or nothing when the test must be skipped.
  static const char* session_bus() {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return bus == nullptr || *bus == '\0' ? nullptr : bus;
  }

  // Starts both; a failure is reported and leaves `base` empty.
  void start(const char* bus, const std::string& keyring_name) {
    start_sim(bus, keyring_name);
    if (!api_url.empty()) start_daemon();
  }

  // The simulator alone; `start_daemon` follows (after a stand-in is put in
  // front of the simulator, for instance).
  void start_sim(const char* bus, const std::string& keyring_name) {
    std::vector<std::string> command{ORMAVEL_CLOUDSIM_BINARY, "--port", "0"};
    command.insert(command.end(), sim_arguments.begin(), sim_arguments.end());
    sim = std::make_unique<Program>(dir.path(), "cloudsim", command, std::vector<std::string>{"PATH=/usr/bin:/bin"});
    api_url = sim->wait_for(sim->output(), std::regex("API URL: (\\S+)"));
    if (api_url.empty()) {
      ADD_FAILURE() << read_text(sim->output());
      return;
    }
    bus_address = bus;
    keyring_service = keyring_name + "." + ormavel::core::uuid_v4();
  }

  // The service address the daemon is given when not the simulator's own.
  std::string daemon_api_url;

  // Starts the daemon on the data folder of the earlier one, if any (whose
  // log moves aside, so that the new port is the one read).
  void start_daemon() {
    base.clear();
    std::filesystem::create_directories(dir / "config");
    const auto log = dir / "data" / "ormavel-daemon.log";
    std::error_code ignored;
    std::filesystem::rename(log, dir / ("daemon-" + std::to_string(daemon_starts) + ".log"), ignored);
    ++daemon_starts;
    write_text(dir / "daemon.toml", "[server]\napi_url = \"" + (daemon_api_url.empty() ? api_url : daemon_api_url) +
                                        "\"\n[daemon]\nport = " +
                                        std::to_string(free_port()) + "\n" + extra_config);
    std::vector<std::string> env{"PATH=/usr/bin:/bin", "HOME=" + dir.path().string(),
                                 "XDG_CONFIG_HOME=" + daemon_path(dir / "config"),
                                 "ORMAVEL_DATA_DIR=" + daemon_path(dir / "data"),
                                 "ORMAVEL_CONFIG=" + daemon_path(dir / "daemon.toml"),
                                 "DBUS_SESSION_BUS_ADDRESS=" + bus_address,
                                 "ORMAVEL_KEYRING_SERVICE=" + keyring_service, "NO_COLOR=1"};
    for (const std::string& entry : daemon_env) {
      const std::string name = entry.substr(0, entry.find('=') + 1);
      std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
      env.push_back(entry);
    }
    std::vector<std::string> command = daemon_launcher;
    command.push_back(daemon_binary);
    daemon = std::make_unique<Program>(dir.path(), "daemon", std::move(command), std::move(env));
    const std::string port = daemon->wait_for(log, std::regex("Successfully bound to port (\\d+)"));
    if (port.empty()) {
      ADD_FAILURE() << read_text(daemon->output());
      return;
    }
    token = read_text(dir / "data" / "local-api-token");
    base = "http://127.0.0.1:" + port;
  }

  // The daemon killed with SIGKILL, then started again on the same data.
  void restart_daemon() {
    daemon->kill_now();
    start_daemon();
  }

  // A request to the daemon's local API with the UI token.
  http::Response call(std::string method, std::string path, std::string body = {}) const {
    http::Request request;
    request.method = std::move(method);
    request.url = base + path;
    request.headers.set("x-ormavel-ui-token", token);
    if (!body.empty()) request.headers.set("Content-Type", "application/json");
    request.body = std::move(body);
    auto answer = client.send(request);
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().message());
    return answer.value_or(http::Response{});
  }

  // A POST to the simulator's control API.
  http::Response control(const std::string& path, std::string body) const {
    return control("POST", path, std::move(body));
  }
  http::Response control(std::string method, const std::string& path, std::string body) const {
    http::Request request;
    request.method = std::move(method);
    request.url = api_url.substr(0, api_url.find("/api/v1")) + "/_sim/" + path;
    if (!body.empty()) request.headers.set("Content-Type", "application/json");
    request.body = std::move(body);
    auto answer = client.send(request);
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().message());
    return answer.value_or(http::Response{});
  }

  // The user confirms the code; the simulator's control API stands in for the browser.
  void approve(const std::string& user_code) const {
    const auto approved = control("device/approve", R"({"user_code":")" + user_code + R"("})");
    EXPECT_EQ(approved.status, 204) << approved.body;
  }
};

// The most memory the process has held so far (VmHWM), in bytes; 0 when unknown.
inline std::uint64_t peak_rss_bytes(pid_t pid) {
  const std::string status = read_text("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("VmHWM:");
  if (at == std::string::npos) return 0;
  return std::strtoull(status.c_str() + at + 6, nullptr, 10) * 1024;
}

// Signs the daemon in; the simulator's approval stands in for the browser.
inline void sign_in(const TwoPrograms& p) {
  const auto started = p.call("POST", "/api/auth/start", "{}");
  ASSERT_EQ(started.status, 200) << started.body;
  p.approve(field(started.body, "user_code"));
  const auto polled =
      p.call("POST", "/api/auth/poll", R"({"device_code":")" + field(started.body, "device_code") + R"("})");
  ASSERT_EQ(field(polled.body, "status"), "approved") << polled.body;
}

// Polls the status until no operation runs; false after a generous deadline.
inline bool wait_until_idle(const TwoPrograms& p) {
  for (auto deadline = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < deadline;) {
    if (p.call("GET", "/api/status").body.find(R"("current_operation":null)") != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The newest activity's type, read through the local API.
inline std::string newest_activity(const TwoPrograms& p) {
  const auto answer = p.call("GET", "/api/activity?limit=1");
  auto parsed = json::parse(answer.body);
  if (!parsed || !parsed->array() || parsed->array()->empty()) return {};
  return field(json::to_text(parsed->array()->front()), "activity_type");
}

}  // namespace process_test
