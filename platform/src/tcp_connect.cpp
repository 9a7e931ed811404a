/*
 * Checks whether a TCP connection to host and port can be made within a time limit. The name is
 * resolved on a detached thread that the caller waits on only until the deadline. Each resolved
 * address is then tried in order against the same deadline, stopping at the first that connects.
 * The Lookup state is shared so that a thread still running after its caller gave up has somewhere
 * to put its result.
 */
#include "ormavel/platform/tcp_connect.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "tcp_connect_backend.h"

namespace ormavel::platform {
namespace {

using SteadyClock = std::chrono::steady_clock;
using Resolved = std::expected<std::vector<backend::SocketAddress>, std::string>;

// The system resolver has no time limit of its own, so a lookup runs on a thread
// that may outlive the caller's deadline; the cap bounds how many such lookups
// may still hang at once.
constexpr int kMaxPendingLookups = 4;
// Counts lookup threads started and not yet finished; the caller increments it before starting
// one, and the thread decrements it after publishing.
std::atomic<int> pending_lookups{0};

struct Lookup {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<Resolved> result;
};

Resolved resolve_before(const std::string& host, std::uint16_t port, SteadyClock::time_point deadline) {
  // The slot is taken first and given back if the count was already at the cap: with four pending,
  // a fifth caller sees 4 and is refused.
  if (pending_lookups.fetch_add(1) >= kMaxPendingLookups) {
    pending_lookups.fetch_sub(1);
    return std::unexpected(std::string("too many name lookups still pending"));
  }
  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread([lookup, host, port] {
      Resolved resolved = backend::resolve_tcp(host, port);
      {
        std::lock_guard lock(lookup->mutex);
        lookup->result = std::move(resolved);
      }
      lookup->done.notify_all();
      pending_lookups.fetch_sub(1);
    }).detach();
  } catch (const std::system_error& e) {
    // The thread never ran, so its slot is released here.
    pending_lookups.fetch_sub(1);
    return std::unexpected(std::string("could not start the name lookup: ") + e.what());
  }
  std::unique_lock lock(lookup->mutex);
  // The predicate covers a result published before the wait begins and spurious wakeups; on
  // timeout the thread keeps running and later fills a Lookup only it still holds.
  if (!lookup->done.wait_until(lock, deadline, [&] { return lookup->result.has_value(); })) {
    return std::unexpected(std::string("name lookup timed out"));
  }
  return std::move(*lookup->result);
}

}  // namespace

std::expected<void, std::string> try_tcp_connect(std::string_view host, std::uint16_t port,
                                                 std::chrono::milliseconds limit) {
  const auto deadline = SteadyClock::now() + limit;
  Resolved addresses = resolve_before(std::string(host), port, deadline);
  if (!addresses) return std::unexpected(std::move(addresses.error()));
  if (addresses->empty()) return std::unexpected(std::string("name lookup found no address"));
  std::string last_error;
  for (const backend::SocketAddress& address : *addresses) {
    // Checked before each address so that slow earlier attempts leave no time for more; the
    // message of the latest failed attempt is the one returned.
    if (SteadyClock::now() >= deadline) return std::unexpected(std::string("connection timed out"));
    auto connected = backend::connect_before(address, deadline);
    if (connected) return {};
    last_error = std::move(connected.error());
  }
  return std::unexpected(std::move(last_error));
}

}  // namespace ormavel::platform
