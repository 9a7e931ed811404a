// ormavel-cloudsim: the simulated cloud service as a program of its own, on
// the system clock, until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "ormavel/cloudsim/cloud_sim.h"

namespace {

int usage() {
  std::fputs("usage: ormavel-cloudsim --port N [--bind ADDRESS]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ormavel;
  cloudsim::SimOptions options;
  options.clock = &core::system_clock();
  bool have_port = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage();
    if (arg == "--port") {
      char* end = nullptr;
      const unsigned long port = std::strtoul(argv[++i], &end, 10);
      if (*end != '\0' || port > 65535) return usage();
      options.port = static_cast<std::uint16_t>(port);
      have_port = true;
    } else if (arg == "--bind") {
      options.bind = argv[++i];
    } else {
      return usage();
    }
  }
  if (!have_port) return usage();

  // Blocked before any thread starts, so only sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // One line per request: method and path only, never the query (it holds
  // signatures) and never a body.
  options.on_request = [](std::string_view method, std::string_view path) {
    fmt::print("{} {}\n", method, path);
    std::fflush(stdout);
  };
  auto sim = cloudsim::CloudSim::start(std::move(options));
  if (!sim) {
    fmt::print(stderr, "ormavel-cloudsim: {}\n", sim.error());
    return 1;
  }
  fmt::print("API URL: {}\n", (*sim)->api_url());
  std::fflush(stdout);

  int received = 0;
  sigwait(&stop_signals, &received);
  (*sim)->stop();
  return 0;
}
