// CloudSim: the simulated cloud service on a real socket. It serves the REST
// API under "/api/v1", the signed storage addresses under "/storage/chunks/",
// the browser confirmation page of the device sign-in at "/activate", and
// under "/_sim/" a JSON control API that reaches the hooks below over HTTP
// (for scripts and for tests that run the simulator as a process).
//
// Tests reach the model behind it, a log of every request received, scripted
// faults per route, and the clock that decides token and address expiry.
// Thread-safe: every call may come from any thread while requests are served.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "ormavel/cloudsim/cloud_model.h"
#include "ormavel/core/clock.h"

// Declared only, so that users of the simulator do not pull in the server's
// header.
namespace ormavel::core::http {
class Server;
}  // namespace ormavel::core::http

namespace ormavel::cloudsim {

class ShiftedClock;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kApiPrefix = "/api/v1";
inline constexpr std::string_view kActivatePath = "/activate";
inline constexpr std::string_view kControlPrefix = "/_sim/";

// By default the log keeps headers and body only for its newest entries: at
// most this many, holding at most this many body bytes between them. Older
// entries keep the rest, so a long run's log stays small.
inline constexpr std::size_t kLoggedBodyRequests = 16;
inline constexpr std::size_t kLoggedBodyBytes = 16 * 1024 * 1024;
// The log keeps this many of the newest requests by default; older ones are
// dropped and only counted.
inline constexpr std::size_t kLoggedRequests = 100'000;

struct LoggedRequest {
  std::string method;
  std::string path;    // the target without its query
  std::string target;  // as received, query included
  HeaderList headers;  // empty once the entry is no longer among the newest
  std::string body;    // likewise
  core::Clock::WallTime time;
  // The route's pattern ("/snapshots/:id/chunks/plan", "/storage/chunks/:id",
  // "/activate"…), API routes without "/api/v1"; empty when nothing matched.
  std::string route;
  // The answer's status; 0 while the call is in progress, and for a
  // connection dropped before any byte of an answer.
  unsigned status = 0;

  std::optional<std::string_view> header(std::string_view name) const;
};

// A fault that strikes calls of one route (`route` empty: of any route) whose
// path starts with `path_prefix`. Calls are counted per fault from 1;
// the fault strikes calls `on_call` … `on_call + times - 1` (`times` 0: every
// call from `on_call` on). A struck call is logged but never reaches the model.
struct ScriptedFault {
  enum class Kind {
    Status,  // answer `status` with `body` and `headers`
    Drop,    // close the connection before any byte of the answer
    Reset,   // send the answer's head and `after_body_bytes` of its body, then reset
    Hold,    // serve the call normally, but only once `release_holds` is called
    Delay,   // wait `delay` on the simulator's clock, then serve the call normally
  };
  std::string method;  // empty: any method
  std::string route;   // a route pattern as in LoggedRequest::route
  std::string path_prefix;
  Kind kind = Kind::Status;
  unsigned status = 500;
  std::string body;
  HeaderList headers;
  std::size_t after_body_bytes = 0;
  std::chrono::milliseconds delay{0};
  std::size_t on_call = 1;
  std::size_t times = 1;

  static ScriptedFault answer(std::string method, std::string route, unsigned status,
                              std::string body = {});
  // 429 with "Retry-After: {seconds}".
  static ScriptedFault rate_limited(std::string method, std::string route, std::uint64_t seconds);
  // One 401 with the body of a refused token.
  static ScriptedFault unauthorized_once(std::string method, std::string route);
  static ScriptedFault drop(std::string method, std::string route);
  static ScriptedFault reset_mid_body(std::string method, std::string route,
                                      std::size_t after_body_bytes);
  static ScriptedFault hold(std::string method, std::string route);
  static ScriptedFault delayed(std::string method, std::string route,
                               std::chrono::milliseconds delay);
};

struct SimOptions {
  std::string bind = "127.0.0.1";
  std::uint16_t port = 0;  // 0: an ephemeral port
  ModelOptions model{};
  // Null: a clock of the simulator's own, which advance() moves: a ManualClock
  // (Mode::Instant) reachable through manual_clock(), or with `system_time`
  // the system's clock shifted by every advance so far. Otherwise this clock,
  // which must outlive the simulator and which advance() cannot move.
  core::Clock* clock = nullptr;
  bool system_time = false;
  // Called once per request, after it is logged, with its method and path.
  std::function<void(std::string_view method, std::string_view path)> on_request;
  // How many of the newest requests keep headers and body, and how many body
  // bytes they may hold between them (tests that read a whole run's bodies
  // raise both).
  std::size_t logged_body_requests = kLoggedBodyRequests;
  std::size_t logged_body_bytes = kLoggedBodyBytes;
  // How many of the newest requests the log keeps at all (at least one).
  std::size_t logged_requests = kLoggedRequests;
};

// An account that the confirmation page signs in.
struct SimAccount {
  std::string subscriber_id;
  std::string user_id;
};

class CloudSim {
 public:
  // Binds and starts serving; fails with the server's text when the address
  // cannot be bound.
  static std::expected<std::unique_ptr<CloudSim>, std::string> start(
      SimOptions options = {});
  ~CloudSim();  // stops serving; held calls are released first
  CloudSim(const CloudSim&) = delete;
  CloudSim& operator=(const CloudSim&) = delete;

  std::uint16_t port() const;
  // "http://{bind}:{port}".
  const std::string& base_url() const { return base_url_; }
  // base_url() + "/api/v1".
  std::string api_url() const;

  CloudModel& model() { return *model_; }
  core::Clock& clock() { return *clock_; }
  // The simulator's own clock; null when SimOptions::clock was given.
  core::ManualClock* manual_clock() { return own_clock_.get(); }
  // The account created at start.
  const SimAccount& account() const { return account_; }
  // Adds a subscriber with one user named like it. The next approval signs in
  // as this user, the approvals after it as account()'s user again.
  SimAccount add_account(SubscriberSetup setup, std::string email);

  // Moves the simulator's own clock: tokens, sign-ins and storage addresses
  // whose lifetime is shorter than `by` lapse. False, and nothing moves, when
  // the clock was given in SimOptions::clock.
  bool advance(std::chrono::seconds by);

  // ---- request log ----
  std::vector<LoggedRequest> requests() const;
  // The logged requests of one route (and method, when not empty).
  std::vector<LoggedRequest> requests_to(std::string_view method, std::string_view route) const;
  void clear_requests();
  // How many requests left the log for its bound since it was last cleared.
  std::uint64_t dropped_requests() const;

  // ---- faults ----
  void add_fault(ScriptedFault fault);
  // Removes every fault; calls that a Hold keeps waiting go on.
  void clear_faults();
  // Lets every held call go on, and every call held from now on until clear_faults.
  void release_holds();
  // Number of calls waiting in a Hold now.
  std::size_t held_calls() const;

  // ---- the service going away ----
  // Refuses every new connection from now on, as a service that is gone:
  // the listening socket closes, and kept-alive connections with it. Calls in
  // flight are answered, held ones let go, each closing its connection after
  // the answer; but only once a new connection is refused, so that no caller
  // finds the service still there. The control API is gone too (the
  // simulator program comes back on SIGUSR1). False when already offline.
  bool go_offline();
  // Listens on the same port again once the calls in flight are answered;
  // the server's text when the port cannot be bound.
  std::expected<void, std::string> go_online();

  // ---- sign-in and storage hooks ----
  // What the confirmation page does, for the user of the account just added
  // (see add_account), else for account()'s user.
  Result<void> approve_device(std::string_view user_code);
  Result<void> deny_device(std::string_view user_code);
  std::optional<std::string> stored_chunk_body(std::string_view chunk_id) const;

  void stop();

  class Service;

 private:
  CloudSim();

  std::unique_ptr<core::ManualClock> own_clock_;
  std::unique_ptr<ShiftedClock> shifted_clock_;
  core::Clock* clock_ = nullptr;
  std::unique_ptr<CloudModel> model_;
  SimAccount account_;
  mutable std::mutex account_mutex_;
  std::optional<SimAccount> next_account_;
  std::string base_url_;
  std::shared_ptr<Service> service_;
  std::string bind_;
  std::uint16_t port_ = 0;
  // Guards `server_`, `offline_` and `stopping_`.
  mutable std::mutex server_mutex_;
  std::unique_ptr<core::http::Server> server_;
  bool offline_ = false;
  std::thread stopping_;  // stops `server_` while offline
};

}  // namespace ormavel::cloudsim
