// The control API under /_sim/: the ormavel-cloudsim program driven over HTTP
// as a script or a test of the two programs drives it, and the fault kinds and
// the loopback rule on an in-process simulator.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ormavel/cloudsim/cloud_sim.h"
#include "ormavel/core/api/endpoints.h"
#include "ormavel/core/crypto/digest.h"
#include "ormavel/core/http/url.h"

namespace ormavel::cloudsim {
namespace {

namespace api = core::api;
namespace http = core::http;

// The program with its arguments; SIGTERM and a wait when it goes.
class SimProgram {
 public:
  // Starts the simulator binary as a child with its stdout on a pipe, then reads the first line to
  // learn the base URL. If pipe fails, nothing starts and base_url stays empty.
  explicit SimProgram(std::vector<std::string> args) {
    int out[2];
    if (::pipe(out) != 0) return;
    args.insert(args.begin(), ORMAVEL_CLOUDSIM_BINARY);
    pid_ = ::fork();
    // In the child, stdout is redirected to the pipe and execv replaces the process; exit code 127
    // signals that execv failed.
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      std::vector<char*> argv;
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execv(ORMAVEL_CLOUDSIM_BINARY, argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // The read end becomes a FILE so whole lines can be read with fgets.
    lines_ = ::fdopen(out[0], "r");
    const std::string first = next_line();
    const std::string prefix = "API URL: ";
    if (first.starts_with(prefix) && first.ends_with("/api/v1\n")) {
      base_url_ = first.substr(prefix.size(), first.size() - prefix.size() - 8);
    }
  }
  ~SimProgram() {
    // A program the test did not stop is stopped here. Only a failure to exit normally is
    // reported, not a nonzero exit code.
    if (pid_ > 0 && exit_status() < 0) ADD_FAILURE() << "the simulator did not stop";
    if (lines_) std::fclose(lines_);
  }

  // "http://127.0.0.1:PORT", empty when the program did not start.
  const std::string& base_url() const { return base_url_; }

  std::string next_line() {
    char line[512];
    // Returns an empty string at end of output or when there is no stream. A line longer than 511
    // characters comes back in pieces.
    return lines_ && std::fgets(line, sizeof line, lines_) ? std::string(line) : std::string();
  }

  // Stops the program with SIGTERM: its exit code, -1 when it did not exit normally.
  int exit_status() {
    // pid_ is set to 0 after the first stop, so any later call returns -1 without signalling
    // again.
    if (pid_ <= 0) return -1;
    int status = 0;
    ::kill(pid_, SIGTERM);
    const bool waited = ::waitpid(pid_, &status, 0) == pid_;
    pid_ = 0;
    return waited && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  FILE* lines_ = nullptr;
  std::string base_url_;
};

// Sends one request on a fresh client, adding a JSON content type only when there is a body. A
// transport failure records a test failure and yields a default Response.
http::Response call(const std::string& method, const std::string& url, std::string body = {}) {
  http::Request request;
  request.method = method;
  request.url = url;
  request.body = std::move(body);
  if (!request.body.empty()) request.headers.set("Content-Type", "application/json");
  const auto answer = http::Client().send(request);
  EXPECT_TRUE(answer.has_value()) << method << " " << url << ": " << answer.error().text;
  return answer.value_or(http::Response{});
}

// A client of the service and of the control API of one simulator.
struct Driver {
  explicit Driver(std::string base_url)
      : base(std::move(base_url)), client(*api::new_api_client(base + std::string(kApiPrefix))) {}

  std::string base;
  api::ApiClient client;
  http::Client http;

  // Control routes are the base URL plus the control prefix plus the route, for example
  // "device/approve".
  http::Response control(const std::string& method, const std::string& route, std::string body = {}) {
    return call(method, base + std::string(kControlPrefix) + route, std::move(body));
  }

  api::LaravelStartResponse start_sign_in() {
    const auto start = api::send_device_auth_start(http, client, {"PC", "windows", "1.0", "fp"});
    EXPECT_TRUE(start.has_value());
    auto started = api::parse_json_answer<api::LaravelStartResponse>(start.value_or(http::Response{}));
    EXPECT_TRUE(started.has_value());
    return started.value_or(api::LaravelStartResponse{});
  }
  http::Response poll(const api::LaravelStartResponse& started) {
    const auto poll = api::send_device_auth_poll(http, client, {started.device_code});
    EXPECT_TRUE(poll.has_value());
    return poll.value_or(http::Response{});
  }
  // Signs in through the control API's approval; the poll's answer.
  api::LaravelPollResponse sign_in() {
    const auto started = start_sign_in();
    // Approval comes before the only poll, so that poll already sees the approved state.
    EXPECT_EQ(control("POST", "device/approve", R"({"user_code":")" + started.user_code + "\"}").status, 204);
    const auto answer = api::parse_json_answer<api::LaravelPollResponse>(poll(started));
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(api::LaravelPollResponse{});
  }
};

TEST(CloudSimControlApi, DrivesTheProgramOverHttp) {
  // Port 0 lets the program choose its port. An immutability of 3600 seconds makes the first
  // restore point undeletable for the rest of the test.
  SimProgram program({"--port", "0", "--immutability-seconds", "3600"});
  ASSERT_FALSE(program.base_url().empty());
  Driver sim{program.base_url()};

  // Approval, denial and an unknown code.
  const api::LaravelPollResponse signed_in = sim.sign_in();
  ASSERT_EQ(signed_in.status, "approved");
  const api::ApiClient client =
      sim.client.with_tokens(signed_in.access_token.value_or(""), signed_in.refresh_token.value_or(""));
  const auto denied = sim.start_sign_in();
  EXPECT_EQ(sim.control("POST", "device/deny", R"({"user_code":")" + denied.user_code + "\"}").status, 204);
  // A denied sign-in answers the poll with 403.
  EXPECT_EQ(sim.poll(denied).status, 403);
  const http::Response unknown = sim.control("POST", "device/approve", R"({"user_code":"BBBB-CCCC"})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"error":"Unknown or lapsed user code."})");

  // A restore point protected by the command-line option, then one made after the option changed.
  api::CreateRemoteBackupSet set;
  set.device_id = signed_in.device_id.value_or("");
  set.name = "Documents";
  set.schedule.mode = "interval";
  set.encryption.client_master_key_id = "key-a";
  const auto created = api::create_backup_set(client, set);
  ASSERT_TRUE(created.has_value()) << created.error().message();
  const auto point = api::post_snapshot(client, created->id, {"local-1", "2026-01-01T10:00:00+00:00", "full", {}});
  ASSERT_TRUE(point.has_value());
  http::Request delete_point;
  delete_point.method = "DELETE";
  delete_point.url = sim.base + "/api/v1/snapshots/" + point->id;
  delete_point.headers.set("Authorization", "Bearer " + signed_in.access_token.value_or(""));
  // The point is still inside its immutability window, so its deletion is refused with 409.
  EXPECT_EQ(sim.http.send(delete_point).value_or(http::Response{}).status, 409);
  // The new option applies only to points created after it. The first point stays protected while
  // the second can be deleted.
  EXPECT_EQ(sim.control("POST", "options", R"({"immutability_seconds":0})").status, 204);
  const auto unprotected = api::post_snapshot(client, created->id, {"local-2", "2026-01-01T11:00:00+00:00", "full", {}});
  ASSERT_TRUE(unprotected.has_value());
  EXPECT_TRUE(api::delete_snapshot(client, unprotected->id).has_value());

  // One chunk uploaded through a storage fault that strikes twice, then through one cleared.
  const std::string sealed("sealed\0bytes\xff", 13);
  // The plan names the hash of the plain content with size 5, while each upload sends the hash of
  // the sealed bytes in X-Chunk-Hash.
  const std::string hash = core::crypto::sha256_hex("plain");
  const auto plan = api::plan_chunks(client, point->id, {{{"l1", hash, 5}}});
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  ASSERT_EQ(plan->upload.size(), 1u);
  const auto upload = [&] {
    auto put = http::service_target_request("PUT", plan->upload[0].chunk_url,
                                            {{"X-Chunk-Hash", core::crypto::sha256_hex(sealed)}});
    put->body = sealed;
    return sim.http.send(*put).value_or(http::Response{}).status;
  };
  // The request log is cleared first so the comparison below sees only these uploads.
  EXPECT_EQ(sim.control("DELETE", "requests").status, 204);
  // With times 2 the fault strikes the next two matching PUTs and then lapses, so the third upload
  // succeeds.
  EXPECT_EQ(sim.control("POST", "faults", R"({"method":"PUT","path_prefix":"/storage/","status":500,"times":2})")
                .status,
            204);
  EXPECT_EQ(upload(), 500);
  EXPECT_EQ(upload(), 500);
  EXPECT_EQ(upload(), 204);
  // This fault names no method and sets times 0. It is still in force at the next upload and is
  // lifted only by DELETE faults.
  EXPECT_EQ(sim.control("POST", "faults", R"({"path_prefix":"/storage/","status":503,"times":0})").status, 204);
  EXPECT_EQ(upload(), 503);
  EXPECT_EQ(sim.control("DELETE", "faults").status, 204);
  EXPECT_EQ(upload(), 204);

  const std::string put_path = "/storage/chunks/" + plan->upload[0].chunk_id;
  std::string log = R"({"requests":[)";
  // The expected log lists all five uploads in order, faulted ones included, each with its path,
  // route pattern and status.
  for (const int status : {500, 500, 204, 503, 204}) {
    log += R"({"method":"PUT","path":")" + put_path + R"(","route":"/storage/chunks/:chunk_id","status":)" +
           std::to_string(status) + "},";
  }
  // Replaces the trailing comma with the array's closing bracket.
  log.back() = ']';
  EXPECT_EQ(sim.control("GET", "requests").body, log + R"(,"dropped":0})");
  EXPECT_EQ(sim.control("DELETE", "requests").status, 204);
  EXPECT_EQ(sim.control("GET", "requests").body, R"({"requests":[],"dropped":0})");

  // The chunk is listed by its plain hash, with the planned size 5 and the 13 bytes actually
  // stored.
  EXPECT_EQ(sim.control("GET", "chunks").body,
            R"({"chunks":[{"hash":")" + hash + R"(","size":5,"stored_size":13}]})");
  const http::Response body = sim.control("GET", "chunks/" + hash);
  EXPECT_EQ(body.status, 200);
  EXPECT_EQ(body.headers.get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(body.body, sealed);
  EXPECT_EQ(sim.control("GET", "chunks/" + core::crypto::sha256_hex("other")).status, 404);

  // The clock moves past a sign-in code's lifetime.
  const auto lapsing = sim.start_sign_in();
  // Advancing the simulator clock by 901 seconds lapses the code: approval then answers 404 and
  // the poll answers 410.
  EXPECT_EQ(sim.control("POST", "clock/advance", R"({"seconds":901})").status, 204);
  EXPECT_EQ(sim.control("POST", "device/approve", R"({"user_code":")" + lapsing.user_code + "\"}").status, 404);
  EXPECT_EQ(sim.poll(lapsing).status, 410);

  // A second account signs in at the next approval; the one after is the first account's again.
  const http::Response added =
      sim.control("POST", "subscribers", R"({"type":"organization","name":"Acme","email":"it@acme.test"})");
  ASSERT_EQ(added.status, 200);
  const api::LaravelPollResponse org = sim.sign_in();
  ASSERT_TRUE(org.user && org.subscriber);
  EXPECT_EQ(added.body, R"({"user_id":")" + org.user->id.value + R"(","subscriber_id":")" +
                           org.subscriber->id.value + "\"}");
  EXPECT_EQ(org.user->email, "it@acme.test");
  EXPECT_EQ(org.subscriber->type, "organization");
  const api::LaravelPollResponse again = sim.sign_in();
  ASSERT_TRUE(again.user.has_value());
  EXPECT_EQ(again.user->id, signed_in.user->id);

  // Policies go to an organisation's account only.
  const std::string policy = R"({"id":"p1","name":"Docs","version":1,"organization_id":")";
  EXPECT_EQ(sim.control("POST", "org-policies", policy + org.subscriber->id.value + "\"}").status, 204);
  // The first account is not an organization, so a policy naming it is refused with 404. Deleting
  // p1 twice gives 204 and then 404.
  EXPECT_EQ(sim.control("POST", "org-policies", policy + signed_in.subscriber->id.value + "\"}").status, 404);
  EXPECT_EQ(sim.control("DELETE", "org-policies/p1").status, 204);
  EXPECT_EQ(sim.control("DELETE", "org-policies/p1").status, 404);

  // Control calls are neither printed nor logged; service calls are.
  EXPECT_EQ(sim.control("GET", "requests").body.find("/_sim/"), std::string::npos);
  // A clean exit on SIGTERM gives 0.
  EXPECT_EQ(program.exit_status(), 0);
}

// Binds a loopback socket to port 0 so the system picks a free port, reads that port back and
// closes the socket.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t length = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(CloudSimControlApi, ProgramPrintsEachServiceRequestAndStopsOnSigterm) {
  const std::string port = std::to_string(free_port());
  SimProgram program({"--port", port});
  ASSERT_EQ(program.base_url(), "http://127.0.0.1:" + port);
  // The query string, secret included, is left out of the printed line, and the control call in
  // between is not printed at all.
  EXPECT_EQ(call("GET", program.base_url() + "/api/v1/keys?secret=1").status, 401);
  EXPECT_EQ(call("GET", program.base_url() + "/_sim/requests").status, 200);
  EXPECT_EQ(call("GET", program.base_url() + "/api/v1").status, 200);
  EXPECT_EQ(program.next_line(), "GET /api/v1/keys\n");
  EXPECT_EQ(program.next_line(), "GET /api/v1\n");
  EXPECT_EQ(program.exit_status(), 0);
}

TEST(CloudSimControlApi, HelpListsTheControlRoutes) {
  SimProgram program({"--help"});
  // The help text stands where the program's first line would.
  std::string text;
  // The help text takes the place of the URL line, so every line is read until end of output.
  for (std::string line = program.next_line(); !line.empty(); line = program.next_line()) text += line;
  for (const char* route : {"/_sim/device/approve", "/_sim/device/deny", "/_sim/chunks/HASH", "/_sim/requests",
                            "/_sim/faults", "/_sim/faults/held", "/_sim/faults/release", "/_sim/offline", "/_sim/clock/advance", "/_sim/subscribers", "/_sim/options",
                            "--immutability-seconds", "/api/v1"}) {
    EXPECT_NE(text.find(route), std::string::npos) << route;
  }
  EXPECT_EQ(program.exit_status(), 0);
}

// Every fault kind the control API takes, against GET /api/v1/keys (401 without a token).
TEST(CloudSimControlApi, FaultKindsStrikeLikeTheirHooks) {
  auto started = CloudSim::start();
  ASSERT_TRUE(started.has_value());
  CloudSim& sim = **started;
  Driver driver{sim.base_url()};
  const std::string keys = sim.api_url() + "/keys";
  struct Case {
    const char* fault;
    unsigned control_status;
    // The statuses of two calls in a row; 0 for a broken transfer.
    std::vector<unsigned> answers;
    const char* header = "";
  };
  // A 429 fault carries Retry-After from retry_after. A fault whose method, path prefix or route
  // does not match leaves both calls at 401. on_call 2 strikes only the second call. drop and
  // reset break the transfer. delay answers normally after a recorded sleep. An unknown kind, a
  // zero on_call or a status given as text is refused with 400.
  const Case cases[] = {
      {R"({"status":429,"retry_after":7,"body":"{}"})", 204, {429, 401}, "7"},
      {R"({"method":"POST","status":500})", 204, {401, 401}},
      {R"({"path_prefix":"/api/v1/key","status":500})", 204, {500, 401}},
      {R"({"path_prefix":"/storage/","status":500})", 204, {401, 401}},
      {R"({"route":"/keys","status":500})", 204, {500, 401}},
      {R"({"route":"/keys/:key_id","status":500})", 204, {401, 401}},
      {R"({"status":503,"on_call":2,"times":0})", 204, {401, 503}},
      {R"({"kind":"drop"})", 204, {0, 401}},
      {R"({"kind":"reset","after_body_bytes":10})", 204, {0, 401}},
      {R"({"kind":"delay","delay_ms":1500})", 204, {401, 401}},
      {R"({"kind":"stall"})", 400, {401, 401}},
      {R"({"on_call":0})", 400, {401, 401}},
      {R"({"status":"500"})", 400, {401, 401}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    // Faults are cleared between cases so each case starts with none in force.
    sim.clear_faults();
    EXPECT_EQ(driver.control("POST", "faults", c.fault).status, c.control_status);
    for (const unsigned expected : c.answers) {
      http::Request get;
      get.url = keys;
      // A fresh connection each time: on a reused one the transport would
      // send again by itself after a drop.
      const auto answer = http::Client().send(get);
      EXPECT_EQ(answer ? answer->status : 0u, expected);
      if (answer && answer->status == 429) {
        EXPECT_EQ(answer->headers.get("Retry-After"), c.header);
      }
    }
  }
  // Across all cases only the delay fault sleeps, and it does so on the manual clock, which
  // records the one 1500 ms sleep.
  const auto sleeps = sim.manual_clock()->sleeps();
  ASSERT_EQ(sleeps.size(), 1u);
  EXPECT_EQ(sleeps[0], std::chrono::milliseconds(1500));
}

// A GET of /api/v1/keys on a thread of its own, for a call that is held.
struct HeldCall {
  // status is declared before thread, so it is initialized before the thread starts. Members are
  // destroyed in reverse order, so the jthread joins before status goes away; status is atomic
  // because the test thread reads it while the call runs.
  explicit HeldCall(std::string url)
      : thread([this, url = std::move(url)] {
          http::Request get;
          get.url = url;
          const auto answer = http::Client().send(get);
          status = answer ? answer->status : 0;
        }) {}
  std::atomic<unsigned> status{0};
  std::jthread thread;
};

// Polls the request log until a call of `route` is being served (status 0).
bool arrived(Driver& driver, std::string_view route) {
  // A call that is held or still being served shows in the request log with status 0.
  const std::string entry = fmt::format(R"("route":"{}","status":0)", route);
  // Up to 2000 tries, 5 ms apart, for about ten seconds in all.
  for (int i = 0; i < 2000; ++i) {
    if (driver.control("GET", "requests").body.find(entry) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// A simulator that holds calls of /keys, and one such call being held.
class CloudSimHeldCall : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = CloudSim::start();
    ASSERT_TRUE(started.has_value());
    sim_ = std::move(*started);
    driver_.emplace(sim_->base_url());
    // The hold fault keeps every call of the /keys route waiting until it is released.
    ASSERT_EQ(driver_->control("POST", "faults", R"({"kind":"hold","route":"/keys"})").status, 204);
    held_.emplace(sim_->api_url() + "/keys");
    ASSERT_TRUE(arrived(*driver_, "/keys"));
  }

  std::unique_ptr<CloudSim> sim_;
  std::optional<Driver> driver_;
  std::optional<HeldCall> held_;
};

TEST_F(CloudSimHeldCall, GoesOnWhenReleased) {
  CloudSim& sim = *sim_;
  Driver& driver = *driver_;
  HeldCall& held = *held_;
  // Waits, for up to about ten seconds, until the simulator also counts the call as held.
  for (int i = 0; i < 2000 && sim.held_calls() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(driver.control("GET", "faults/held").body, R"({"held":1})");
  EXPECT_EQ(held.status, 0u);
  EXPECT_EQ(driver.control("POST", "faults/release").status, 204);
  // The released call completes and is answered 401, because it carries no token.
  held.thread.join();
  EXPECT_EQ(held.status, 401u);
}

// Offline, a new connection is refused as by a host that is gone, while the
// call that was held is still answered; online again on the same port.
TEST_F(CloudSimHeldCall, OfflineRefusesConnectionsUntilOnline) {
  CloudSim& sim = *sim_;
  Driver& driver = *driver_;
  HeldCall& held = *held_;

  // Going offline still answers the held call, which gets 401, while new connections are refused.
  EXPECT_EQ(driver.control("POST", "offline").status, 204);
  held.thread.join();
  EXPECT_EQ(held.status, 401u);
  http::Request get;
  get.url = sim.api_url() + "/keys";
  const auto refused = http::Client().send(get);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, http::ErrorKind::Connect) << refused.error().text;
  EXPECT_TRUE(refused.error().is_connectivity());
  // Going offline a second time while already offline reports false.
  EXPECT_FALSE(sim.go_offline());

  // Back online on the same port, so the same URL answers again.
  ASSERT_TRUE(sim.go_online().has_value());
  const auto answered = http::Client().send(get);
  EXPECT_EQ(answered ? answered->status : 0u, 401u);
  EXPECT_EQ(driver.control("POST", "offline").status, 204);
}

// Listening beyond the loopback network, the simulator cannot vouch for its
// peers, so the control API refuses everyone; the call goes over loopback only.
TEST(CloudSimControlApi, RefusedWhenListeningBeyondLoopback) {
  SimOptions options;
  // Listening on all interfaces turns off the control API even for loopback peers.
  options.bind = "0.0.0.0";
  auto started = CloudSim::start(std::move(options));
  ASSERT_TRUE(started.has_value()) << started.error();
  CloudSim& sim = **started;
  const std::string base = "http://127.0.0.1:" + std::to_string(sim.port());
  const http::Response refused = call("POST", base + "/_sim/clock/advance", R"({"seconds":60})");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"error":"The control API answers only on a loopback address."})");
  EXPECT_EQ(call("GET", base + "/_sim/requests").status, 403);
  // The refused clock advance left the manual clock at its starting time, the same as a new
  // ManualClock's.
  EXPECT_EQ(sim.manual_clock()->wall_now(), core::ManualClock().wall_now());
  // The service API still answers normally; only the control routes are refused.
  EXPECT_EQ(call("GET", base + "/api/v1").status, 200);
}

}  // namespace
}  // namespace ormavel::cloudsim
