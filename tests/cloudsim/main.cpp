// ormavel-cloudsim: the simulated cloud service as a program of its own, on
// the system's time (moved forward by the control API), until SIGINT or SIGTERM;
// SIGUSR1 brings it back after POST /_sim/offline.
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "ormavel/cloudsim/cloud_sim.h"

namespace {

// Printed to standard error by usage() for any bad command line, and to standard output ahead of
// kHelp for --help.
constexpr std::string_view kUsage =
    "usage: ormavel-cloudsim --port N [--bind ADDRESS] [--immutability-seconds N] [--request-log-limit N]\n"
    "                        [--reserve-body-mb N]\n";

constexpr std::string_view kHelp = R"(
Serves a simulated cloud backup service, its state in memory only.

  --port N                  port to listen on (0: any free port)
  --bind ADDRESS            IP address to listen on (default 127.0.0.1)
  --immutability-seconds N  new restore points cannot be deleted for N seconds (default 0)
  --request-log-limit N     the request log keeps the newest N requests (default 100000)
  --reserve-body-mb N       memory for N MB of stored chunk bodies, taken and touched
                            once listening; "Body memory reserved" is printed after
                            (benchmarks; default 0)
  --help                    this text

The service base is http://ADDRESS:PORT/api/v1 (printed as "API URL: ..." once
listening); signed storage addresses lie under /storage/chunks/ and the sign-in
confirmation page under /activate. Every request but a control call is printed
as "METHOD PATH".

Control API (JSON; answered only when ADDRESS is a loopback address, else 403;
errors answer {"error": TEXT}):
  POST   /_sim/device/approve  {"user_code": "ABCD-EFGH"}      204; 404 unknown or lapsed code
  POST   /_sim/device/deny     {"user_code": "ABCD-EFGH"}      204; 404 unknown or lapsed code
  GET    /_sim/chunks          {"chunks": [{"hash", "size", "stored_size"}]}, every stored chunk
  GET    /_sim/chunks/HASH     the stored body as uploaded (application/octet-stream); 404
  GET    /_sim/requests        {"requests": [{"method", "path", "route", "status"}]} in arrival
                               order, paths without the query, control calls left out; route:
                               the pattern matched, API routes without /api/v1
                               ("/snapshots/:snapshot_id/chunks/plan"); status 0 while served;
                               "dropped": how many older ones left the log for its limit
  DELETE /_sim/requests        empties the log (and the dropped count); 204
  POST   /_sim/faults          {"kind": "status"|"drop"|"reset"|"delay"|"hold", "method": "PUT",
                                "route": "/storage/chunks/:chunk_id", "path_prefix": "/storage/",
                                "status": 500, "body": "...", "retry_after": SECONDS,
                                "after_body_bytes": N, "delay_ms": N, "on_call": N, "times": N};
                               all optional (kind "status", any method, route and path,
                               status 500, on_call 1, times 1; times 0: every call from
                               on_call on); a held call waits until released; 204
  GET    /_sim/faults/held     {"held": N}, the calls a hold keeps waiting now
  POST   /_sim/faults/release  lets held calls go on, and those held later until DELETE; 204
  DELETE /_sim/faults          removes every fault, letting held calls go on; 204
  POST   /_sim/offline         the service goes away: new connections are refused (the
                               control API's too) until the program gets SIGUSR1; calls in
                               flight, held ones too, are answered; 204, 409 when offline
  POST   /_sim/clock/advance   {"seconds": N} moves token, sign-in code and address expiry; 204
  POST   /_sim/subscribers     {"type": "user"|"organization", "name": "...", "email": "..."}
                               adds an account whose next approval signs in as it;
                               {"user_id": "..."}
  POST   /_sim/options         {"immutability_seconds": N} for restore points created later; 204
)";

// Exit code 2 marks a malformed command line. main returns this value directly for every argument
// it cannot use.
int usage() {
  std::fputs(kUsage.data(), stderr);
  return 2;
}

// Accepts only plain decimal text that is fully consumed and at most `max`. Empty text, a leading
// minus (which strtoul would otherwise wrap to a huge value) and trailing characters all give
// nullopt. For example, number("70000", 65535) and number("80x", 65535) are nullopt, while
// number("0", 65535) is 0.
std::optional<unsigned long> number(const char* text, unsigned long max) {
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (*text == '\0' || *text == '-' || *end != '\0' || value > max) return std::nullopt;
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ormavel;
  cloudsim::SimOptions options;
  options.system_time = true;
  // The control API lists requests without their bodies: none is copied into the log.
  options.logged_body_requests = 0;
  // Each upload's body is read into a fresh string of some MiB: served from the
  // heap and kept there once freed, the next one reuses warm pages instead of
  // mapping new ones (a fresh 4 KiB page costs more than its bytes' upload).
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  // 64 << 20 is 64 MiB: allocations below it are served from the heap rather than from their own
  // mapping. Up to 512 MiB of freed heap stays mapped instead of being handed back, so the next
  // upload's string lands on pages already touched.
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  bool have_port = false;
  std::size_t reserve_bytes = 0;
  // Every option except --help takes a value. A flag in last position therefore returns usage
  // before its name is even checked, so a lone "--port" and a lone "--bogus" both exit with 2.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help") {
      fmt::print("{}{}", kUsage, kHelp);
      return 0;
    }
    if (i + 1 >= argc) return usage();
    if (arg == "--port") {
      const auto port = number(argv[++i], 65535);
      if (!port) return usage();
      // The cast is lossless because number() capped the value at 65535. Port 0 asks for any free
      // port, and the port actually bound is printed in the API URL.
      options.port = static_cast<std::uint16_t>(*port);
      have_port = true;
    } else if (arg == "--bind") {
      options.bind = argv[++i];
    } else if (arg == "--immutability-seconds") {
      const auto seconds = number(argv[++i], std::numeric_limits<std::int32_t>::max());
      if (!seconds) return usage();
      options.model.immutability = std::chrono::seconds(*seconds);
    } else if (arg == "--request-log-limit") {
      const auto limit = number(argv[++i], std::numeric_limits<std::uint32_t>::max());
      // Zero is refused, so the request log keeps at least one request.
      if (!limit || *limit == 0) return usage();
      options.logged_requests = static_cast<std::size_t>(*limit);
    } else if (arg == "--reserve-body-mb") {
      const auto mb = number(argv[++i], 1u << 20);
      if (!mb) return usage();
      // Megabytes here are decimal: 3 gives 3'000'000 bytes, not 3 MiB, and the printed count
      // divides back by the same factor. The cap of 1 << 20 = 1'048'576 MB keeps the product far
      // from overflow.
      reserve_bytes = static_cast<std::size_t>(*mb) * 1'000'000;
    } else {
      return usage();
    }
  }
  // --port is the only required option.
  if (!have_port) return usage();

  // Blocked before any thread starts, so only sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGUSR1);
  // Threads started later inherit this mask, so these signals stay pending for sigwait instead of
  // running default actions that would end the process.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // One line per request: method and path only, never the query (it holds
  // signatures) and never a body.
  options.on_request = [](std::string_view method, std::string_view path) {
    fmt::print("{} {}\n", method, path);
    std::fflush(stdout);
  };
  // The options are moved into start(). On failure, the error is printed and the program exits
  // with 1 before anything is printed to standard output.
  auto sim = cloudsim::CloudSim::start(std::move(options));
  if (!sim) {
    fmt::print(stderr, "ormavel-cloudsim: {}\n", sim.error());
    return 1;
  }
  // The URL is printed only after start succeeds, so a parent reading standard output learns the
  // real port (even when 0 was asked for). The flush pushes the line out when standard output is a
  // pipe.
  fmt::print("API URL: {}\n", (*sim)->api_url());
  std::fflush(stdout);
  // Reservation runs after the service is already listening. The "Body memory reserved" line tells
  // a reader that the pieces have been touched.
  if (reserve_bytes > 0) {
    (*sim)->model().reserve_bodies(reserve_bytes);
    fmt::print("Body memory reserved: {} MB\n", reserve_bytes / 1'000'000);
    std::fflush(stdout);
  }

  // Each SIGUSR1 tries go_online and then waits again; a failure is printed and the service keeps
  // waiting. SIGINT, SIGTERM or a failing sigwait ends the loop and leads to stop().
  for (int received = 0; sigwait(&stop_signals, &received) == 0 && received == SIGUSR1;) {
    if (auto online = (*sim)->go_online(); !online) {
      fmt::print(stderr, "ormavel-cloudsim: {}\n", online.error());
    } else {
      fmt::print("Online\n");
      std::fflush(stdout);
    }
  }
  (*sim)->stop();
  return 0;
}
