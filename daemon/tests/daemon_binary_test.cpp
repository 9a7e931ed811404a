// The real ormavel-daemon binary, each run in a private home, config and data folder.
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_reports.h"
#include "file_probe.h"
#include "store/layout.h"
#include "http_socket_client.h"
#include "test_dir.h"

namespace {

using namespace std::chrono_literals;

// Every test here runs a daemon that may take the fixed candidate ports; one
// machine-wide lock keeps such tests (of any build tree) from overlapping.
class PortLock {
 public:
  // The lock file is created with mode 0666 so test runs of any user can open it. flock with
  // LOCK_EX blocks until every other holder has closed its descriptor. When open fails, fd_ is -1
  // and the test goes on without the lock.
  PortLock() : fd_(::open("/tmp/ormavel-daemon-ports.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0666)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  // Closing the descriptor drops the flock, so the lock lasts exactly as long as the object and a
  // waiting test in another process starts then.
  ~PortLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_;
};

// A listening loopback socket; port 0 takes an ephemeral one. Invalid when the port is taken.
class Listener {
 public:
  // SOCK_CLOEXEC keeps this socket out of any process spawned later, so the daemon never inherits
  // and holds a port the test means to occupy.
  explicit Listener(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // Connections of earlier tests may linger in TIME_WAIT; a live listener still refuses the bind.
    int reuse = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    // A failed bind or listen leaves fd_ at -1 and port_ at 0, which is what valid() and port()
    // then report. The backlog of 4 is enough because nothing here ever connects to these
    // listeners.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 4) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    // getsockname reads the bound address back. With port 0 this is the only way to learn which
    // ephemeral port the kernel chose.
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener() { close(); }
  // Setting fd_ to -1 after closing makes a second call, such as the one from the destructor, do
  // nothing.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool valid() const { return fd_ >= 0; }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// The probe listener closes when it leaves scope, so the returned port is free again for the
// daemon to bind.
std::uint16_t free_port() {
  Listener probe(0);
  return probe.port();
}

// Spawns the daemon binary in its own TestDir with a built environment and reaps it when the test
// is done. The destructor kills a process that was never reaped and then hands the folder to
// child_reports.
class DaemonProcess {
 public:
  // `config`: the text of the file ORMAVEL_CONFIG names; none leaves the variable unset.
  // `data_files`: files (relative path, text) placed in the data folder before the start.
  explicit DaemonProcess(const std::optional<std::string>& config,
                         const std::vector<std::pair<std::string, std::string>>& data_files = {}) {
    // The config folder must exist before the spawn because XDG_CONFIG_HOME points at it. The
    // first-start test later reads Ormavel/config.toml from there.
    std::filesystem::create_directories(dir_ / "config");
    for (const auto& [name, text] : data_files) {
      // Nested names such as subscribers/<profile>/snapshots/... need their parent folders made
      // before write_text.
      std::filesystem::create_directories((data_dir() / name).parent_path());
      write_text(data_dir() / name, text);
    }
    // The environment is built from nothing rather than inherited, so the daemon sees only these
    // variables and the ones added below.
    std::vector<std::string> env = {
        "PATH=/usr/bin:/bin", "HOME=" + dir_.path().string(), "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
        "ORMAVEL_DATA_DIR=" + data_dir().string(), "NO_COLOR=1"};
    // The test session's Secret Service, under a service name of this test alone.
    if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
      env.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + bus);
      // The test process id in the service name keeps concurrent runs apart in the shared keyring.
      env.push_back("ORMAVEL_KEYRING_SERVICE=ormavel.binary.test." + std::to_string(::getpid()));
    }
    if (config) {
      write_text(dir_ / "daemon.toml", *config);
      env.push_back("ORMAVEL_CONFIG=" + (dir_ / "daemon.toml").string());
    }
    // This appends ASAN/UBSAN/LSAN/TSAN_OPTIONS entries whose log_path points at
    // dir_/daemon.sanitizer, keeping the options already set in the test's own environment.
    child_reports::add_options(env, dir_.path(), "daemon");
    // envp holds pointers into env's strings, so env must outlive posix_spawn. Both live until the
    // constructor ends.
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    // The path is copied into a std::string because argv needs non-const char pointers.
    std::string binary = ORMAVEL_DAEMON_BINARY;
    char* argv[] = {binary.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's working folder becomes the test folder, so any file it writes by a relative path
    // lands there.
    posix_spawn_file_actions_addchdir_np(&actions, dir_.path().c_str());
    // Standard output and error go to truncated files in the test folder; stderr_text reads the
    // second of them.
    posix_spawn_file_actions_addopen(&actions, 1, (dir_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // When the spawn fails, pid_ stays -1. exited() then never becomes true, so wait_exit returns
    // -1 and wait_for_log fails, each after its 20 s bound.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;
  // The daemon is killed and reaped before check_and_keep runs, so any sanitizer reports are
  // finished when they are scanned. A process already reaped (status_ set) is not signalled again.
  ~DaemonProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    child_reports::check_and_keep(dir_.path());
  }

  std::filesystem::path data_dir() const { return dir_ / "data"; }
  std::filesystem::path config_home() const { return dir_ / "config"; }
  std::string log() const { return read_text(data_dir() / "ormavel-daemon.log"); }
  std::string stderr_text() const { return read_text(dir_ / "stderr"); }

  // Polls the log until it holds `needle` or the process has ended.
  bool wait_for_log(std::string_view needle) {
    // The log is polled every 10 ms for at most 20 s.
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
      if (log().find(needle) != std::string::npos) return true;
      // After the exit, the log is read once more because the last lines may have been written
      // between the first check and the exit.
      if (exited()) return log().find(needle) != std::string::npos;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // The exit status, or -1 when the process has not ended within the bound.
  int wait_exit() {
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
      // A normal exit gives its code; a death by signal gives 128 plus the signal number, so
      // SIGKILL (9) yields 137.
      if (exited()) return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  void signal(int number) const { ::kill(pid_, number); }

  // The port of the "Successfully bound" line; 0 without one.
  std::uint16_t bound_port() const {
    std::smatch match;
    std::string text = log();
    // Only the first matching line counts. For example, "Successfully bound to port 18765"
    // captures "18765", which becomes 18765.
    if (!std::regex_search(text, match, std::regex("Successfully bound to port (\\d+)"))) return 0;
    return static_cast<std::uint16_t>(std::stoi(match[1]));
  }

 private:
  // The status is cached once reaped, because waitpid cannot be asked again for a child it has
  // already returned.
  bool exited() {
    if (status_) return true;
    int status = 0;
    // WNOHANG makes waitpid return 0 while the child still runs, so the caller can keep polling
    // without blocking.
    if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return status_.has_value();
  }

  TestDir dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Sends a raw HTTP/1.1 GET with Connection: close and an optional UI token header. The extra CRLF
// in send ends the headers. The tests expect 401 without the token and 200 with it.
unsigned status_of(std::uint16_t port, const std::optional<std::string>& token) {
  test_http::SocketClient client(port);
  std::string request = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (token) request += "x-ormavel-ui-token: " + *token + "\r\n";
  client.send(request + "\r\n");
  return client.read().result_int();
}

std::string daemon_config(std::string_view bind_address, std::uint16_t port) {
  return "[daemon]\nbind_address = \"" + std::string(bind_address) + "\"\nport = " + std::to_string(port) + "\n";
}

// regex_match needs the whole file to match, so the token file must hold exactly 64 lowercase hex
// digits with no trailing newline.
const std::regex kHexToken("[0-9a-f]{64}");

TEST(DaemonBinary, FirstStartWritesConfigAndTokenServesAndStopsOnSigterm) {
  PortLock lock;
  DaemonProcess daemon(std::nullopt);
  ASSERT_TRUE(daemon.wait_for_log("Press Ctrl+C to shutdown")) << daemon.stderr_text();

  std::string config = read_text(daemon.config_home() / "Ormavel" / "config.toml");
  // This pins the line count of the default config the daemon writes on first start, so any change
  // to its generated fields shows up here.
  EXPECT_EQ(std::count(config.begin(), config.end(), '\n'), 25);
  std::filesystem::path token_path = daemon.data_dir() / "local-api-token";
  // The token file must be readable by its owner only.
  EXPECT_EQ(file_mode(token_path), 0600u);
  std::string token = read_text(token_path);
  EXPECT_TRUE(std::regex_match(token, kHexToken)) << token;

  std::uint16_t port = daemon.bound_port();
  ASSERT_NE(port, 0);
  EXPECT_EQ(status_of(port, std::nullopt), 401u);
  EXPECT_EQ(status_of(port, token), 200u);

  // A request whose body is still arriving when SIGTERM comes is read, stored and answered. The
  // 100 Continue shows the server has taken the request in before the signal is sent.
  const std::string body =
      R"({"bandwidth_limit_mbps":null,"schedule_enabled":false,"notifications_enabled":true,"auto_start":false,)"
      R"("backup_hour":3,"backup_minute":30,"preferred_language":"sk"})";
  // With Expect: 100-continue the server answers 100 before the body arrives. Reading that interim
  // status proves the request was accepted before SIGTERM is sent.
  test_http::SocketClient in_flight(port);
  in_flight.send("PUT /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                 "x-ormavel-ui-token: " + token + "\r\nExpect: 100-continue\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n");
  ASSERT_EQ(in_flight.read().result_int(), 100);
  // Only the first 10 bytes of the body go out before the signal. The rest is sent after the
  // shutdown line appears, so the request is mid-body during shutdown.
  in_flight.send(body.substr(0, 10));
  daemon.signal(SIGTERM);
  ASSERT_TRUE(daemon.wait_for_log("Shutdown signal received, stopping daemon..."));
  in_flight.send(body.substr(10));
  EXPECT_EQ(in_flight.read().result_int(), 200);
  EXPECT_EQ(daemon.wait_exit(), 0);
  EXPECT_NE(read_text(daemon.data_dir() / "settings.json").find("\"backup_minute\": 30"), std::string::npos);
  std::string log = daemon.log();
  EXPECT_NE(log.find("Daemon stopped"), std::string::npos);
  // The token must never appear in the log or on standard error.
  EXPECT_EQ(log.find(token), std::string::npos);
  EXPECT_EQ(daemon.stderr_text().find(token), std::string::npos);
}

TEST(DaemonBinary, OccupiedConfiguredPortFallsBackToNextCandidate) {
  PortLock lock;
  // An ephemeral port is held open and configured as the daemon's port, so the daemon's first bind
  // fails with EADDRINUSE (os error 98 on Linux).
  Listener occupied(0);
  ASSERT_TRUE(occupied.valid());
  DaemonProcess daemon(daemon_config("127.0.0.1", occupied.port()));
  ASSERT_TRUE(daemon.wait_for_log("Press Ctrl+C to shutdown")) << daemon.stderr_text();

  std::string log = daemon.log();
  std::string port = std::to_string(occupied.port());
  EXPECT_NE(log.find("Port " + port + " unavailable: Address already in use (os error 98)"), std::string::npos) << log;
  std::uint16_t bound = daemon.bound_port();
  // These four fixed ports are the fallback candidates tried after the configured one.
  EXPECT_TRUE(bound == 18765 || bound == 28765 || bound == 38765 || bound == 48765) << bound;
  EXPECT_NE(log.find("API endpoints available at http://127.0.0.1:" + std::to_string(bound) + "/api/"),
            std::string::npos);
  EXPECT_EQ(status_of(bound, std::nullopt), 401u);

  daemon.signal(SIGINT);
  EXPECT_EQ(daemon.wait_exit(), 0);
  EXPECT_NE(daemon.log().find("Daemon stopped"), std::string::npos);
}

TEST(DaemonBinary, NoFreeCandidateEndsWithStatusOneAndTheMessage) {
  PortLock lock;
  Listener configured(0);
  std::vector<std::unique_ptr<Listener>> fixed;
  // Each fixed candidate is occupied as well. Listeners are kept through unique_ptr because
  // Listener can be neither copied nor moved. If another program already holds one of these ports,
  // the test cannot occupy it and is skipped.
  for (std::uint16_t port : {18765, 28765, 38765, 48765}) {
    fixed.push_back(std::make_unique<Listener>(port));
    if (!fixed.back()->valid()) GTEST_SKIP() << "port " << port << " is in use on this machine";
  }
  DaemonProcess daemon(daemon_config("127.0.0.1", configured.port()));
  // With every port taken, the daemon must end with status 1 rather than keep running.
  ASSERT_EQ(daemon.wait_exit(), 1);

  std::string err = daemon.stderr_text();
  std::string port = std::to_string(configured.port());
  EXPECT_NE(err.find("Ormavel cannot start because port " + port + " is blocked"), std::string::npos) << err;
  EXPECT_NE(err.find("localport=" + port), std::string::npos) << err;
  EXPECT_TRUE(err.ends_with("Error: Could not bind to any port\n")) << err;
  std::string log = daemon.log();
  std::size_t tries = 0;
  // ++at moves past the start of each match so the same line is never counted twice. Five tries
  // are the configured port plus the four candidates.
  for (std::size_t at = 0; (at = log.find("Trying to bind to port", at)) != std::string::npos; ++at) ++tries;
  EXPECT_EQ(tries, 5u);
  EXPECT_NE(log.find("Failed to bind to any port!"), std::string::npos);
}

// No PortLock is taken: port 0 never touches the fixed candidates.
TEST(DaemonBinary, PortZeroLogsAndServesThePortTheSystemChose) {
  DaemonProcess daemon(daemon_config("127.0.0.1", 0));
  ASSERT_TRUE(daemon.wait_for_log("Press Ctrl+C to shutdown")) << daemon.stderr_text();
  const std::uint16_t port = daemon.bound_port();
  ASSERT_NE(port, 0) << daemon.log();
  const std::string log = daemon.log();
  EXPECT_NE(log.find("Starting local API server on 127.0.0.1:" + std::to_string(port)), std::string::npos) << log;
  EXPECT_NE(log.find("Auth callback URL: http://127.0.0.1:" + std::to_string(port) + "/"), std::string::npos);
  EXPECT_EQ(status_of(port, std::nullopt), 401u);
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0);
}

TEST(DaemonBinary, NonLoopbackBindAddressIsForcedBackToLoopback) {
  PortLock lock;
  // A free port is configured together with 0.0.0.0. The daemon must bind that same port on
  // 127.0.0.1.
  std::uint16_t port = free_port();
  DaemonProcess daemon(daemon_config("0.0.0.0", port));
  ASSERT_TRUE(daemon.wait_for_log("Press Ctrl+C to shutdown")) << daemon.stderr_text();

  std::string log = daemon.log();
  EXPECT_NE(log.find("WARN"), std::string::npos);
  EXPECT_NE(log.find("Non-loopback daemon bind address requested; forcing loopback for local API safety "
                     "configured=0.0.0.0"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Daemon bind: 127.0.0.1:" + std::to_string(port)), std::string::npos);
  EXPECT_NE(log.find("Starting local API server on 127.0.0.1:" + std::to_string(port)), std::string::npos);
  EXPECT_EQ(status_of(port, std::nullopt), 401u);
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0);
}

TEST(DaemonBinary, StartUpFailuresEndWithStatusOneAndTheirText) {
  PortLock ports;
  struct Case {
    std::string name;
    std::string config;
    std::vector<std::pair<std::string, std::string>> data_files;
    std::string error;            // the tail of standard error
    std::string log_line;         // a line the log must hold; empty: no log file at all
  };
  // "localhost" is not an IP literal, and that failure comes after the log has started. The
  // unclosed table header fails before any log file is made. The truncated settings.json fails
  // while the state loads.
  const Case cases[] = {
      {"host name", daemon_config("localhost", 18765), {}, "Error: invalid IP address syntax\n", "  API URL: "},
      {"unparsable config", "[daemon\nport = 1\n", {},
       "Error: Configuration is invalid or unreadable; correct it before starting the daemon.\n", ""},
      {"damaged state", daemon_config("127.0.0.1", 18765), {{"settings.json", "{\"settings\":"}},
       "/settings.json is damaged and was left untouched: ",
       "Daemon state could not be loaded, refusing to start: "},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE labels each failure with its case. Each iteration spawns a fresh daemon in its
    // own folder, and its destructor runs before the next case starts.
    SCOPED_TRACE(c.name);
    DaemonProcess daemon(c.config, c.data_files);
    EXPECT_EQ(daemon.wait_exit(), 1);
    const std::string err = daemon.stderr_text();
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
    EXPECT_TRUE(err.ends_with("\n") && err.find("Error: ") != std::string::npos) << err;
    // A case with an empty log_line must leave no log file at all.
    EXPECT_EQ(std::filesystem::exists(daemon.data_dir() / "ormavel-daemon.log"), !c.log_line.empty());
    if (!c.log_line.empty()) {
      // None of these failures may get as far as binding a port.
      EXPECT_EQ(daemon.log().find("Trying to bind"), std::string::npos);
      EXPECT_NE(daemon.log().find(c.log_line), std::string::npos) << daemon.log();
    }
  }
}

// With request traces on, start-up and a dozen requests write several KiB, so
// the smallest limit (1 KiB) rotates the log on the daemon's own lines.
TEST(DaemonBinary, LogRotatesIntoNumberedCopies) {
  PortLock ports;
  const std::uint16_t port = free_port();
  // max_log_files = 2 allows the copies .1 and .2 beside the current file; the check below makes
  // sure .3 never appears.
  DaemonProcess daemon(daemon_config("127.0.0.1", port) +
                       "[logging]\nlevel = \"info,ormavel_http=debug\"\nmax_log_size_bytes = 1\nmax_log_files = 2\n");
  const auto data = daemon.data_dir();
  // wait_for_log reads only the current file, and the ready line may already have been rotated out
  // of it. The existence of .1 is accepted as proof of start-up in that case.
  ASSERT_TRUE(daemon.wait_for_log("Press Ctrl+C to shutdown") || std::filesystem::exists(data / "ormavel-daemon.log.1"));
  // Each unauthenticated request adds ormavel_http debug lines, which feed the rotation.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(status_of(port, std::nullopt), 401u);
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0);
  EXPECT_FALSE(std::filesystem::exists(data / "ormavel-daemon.log.3"));
  std::string all;
  for (const char* name : {"ormavel-daemon.log.2", "ormavel-daemon.log.1", "ormavel-daemon.log"}) {
    ASSERT_TRUE(std::filesystem::exists(data / name)) << name;
    EXPECT_LE(std::filesystem::file_size(data / name), 1024u) << name;
    all += read_text(data / name);
  }
  // The first start-up line is missing from all three files, which shows that the oldest content
  // was discarded rather than kept.
  EXPECT_EQ(all.find("Ormavel client daemon starting..."), std::string::npos) << "the oldest lines are dropped";
  EXPECT_NE(read_text(data / "ormavel-daemon.log").find("Daemon stopped"), std::string::npos);
}

}  // namespace

namespace {

// One request with the UI token; the status and the body of the answer.
std::pair<unsigned, std::string> call(std::uint16_t port, const std::string& token, const std::string& method,
                                      const std::string& target) {
  // Content-Length: 0 lets a bodiless PUT count as a complete request.
  test_http::SocketClient client(port);
  client.send(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: 0\r\n" +
              "x-ormavel-ui-token: " + token + "\r\n\r\n");
  auto answer = client.read();
  return {answer.result_int(), answer.body()};
}

TEST(DaemonBinary, GuideProgressAndLocalRestorePointsOfTheActiveProfile) {
  // The daemon keeps its secrets in the Secret Service, which is reachable only through the
  // session bus, so the test is skipped without one.
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "needs the test session's Secret Service";
  PortLock lock;
  const std::string profile = ormavel::daemon::store::profile_dir_name("user", "u1");
  const std::string meta =
      R"({"id":"s1","backup_set_id":"plan1","backup_set_name":"Docs","created_at":"2025-01-01T00:00:00+00:00",)"
      R"("total_size":5,"file_count":1,"status":"complete","roots":[]})";
  // credentials.json names subscriber u1, whose profile folder holds one local restore point s1 of
  // plan1.
  DaemonProcess daemon(daemon_config("127.0.0.1", free_port()),
                       {{"credentials.json", R"({"subscriber_type":"user","subscriber_id":"u1","user_id":"u1"})"},
                        {"subscribers/" + profile + "/snapshots/plan1/s1/meta.json", meta}});
  ASSERT_TRUE(daemon.wait_for_log("Press Ctrl+C to shutdown")) << daemon.stderr_text() << daemon.log();
  const std::string token = read_text(daemon.data_dir() / "local-api-token");
  const std::uint16_t port = daemon.bound_port();
  ASSERT_NE(port, 0);

  auto [tour_status, tour] = call(port, token, "PUT", "/api/guide/tours/plans");
  EXPECT_EQ(tour_status, 200u);
  EXPECT_NE(tour.find(R"("tours_seen":["plans"])"), std::string::npos) << tour;
  EXPECT_NE(read_text(daemon.data_dir() / "subscribers" / profile / "guide.json").find("\"plans\""), std::string::npos);
  // An unknown tour name is rejected with 400 rather than being stored.
  EXPECT_EQ(call(port, token, "PUT", "/api/guide/tours/nope").first, 400u);
  auto [list_status, list] = call(port, token, "GET", "/api/backup-sets/plan1/snapshots");
  EXPECT_EQ(list_status, 200u);
  // The listing repeats meta.json's fields in order but leaves out "roots".
  EXPECT_EQ(list, R"([{"id":"s1","backup_set_id":"plan1","backup_set_name":"Docs","created_at":"2025-01-01T00:00:00+00:00","total_size":5,"file_count":1,"status":"complete"}])");
  // This answer is 401 even though the UI token is sent.
  EXPECT_EQ(call(port, token, "GET", "/api/recovery-phrase").first, 401u);
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0);
}

}  // namespace
