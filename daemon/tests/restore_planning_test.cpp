/*
 * Tests the planning pieces behind a cloud restore: the snapshot tree listing and its walk, the
 * lookup of master keys by id, the progress status, and the bounded pool that runs per-file steps.
 * Network cases run against a RouteFixture whose cloud simulator can be given scripted faults,
 * each answering one matching request in the order added. The simulator also records the requests
 * it received, so tests can check query strings and request counts.
 */
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "keys/key_for_id.h"
#include "ormavel/core/crypto/keys.h"
#include "restore/authorized_client.h"
#include "restore/file_pool.h"
#include "restore/progress.h"
#include "restore/tree_walk.h"
#include "route_test_support.h"

namespace ormavel::daemon::restore {
namespace {

using cloudsim::ScriptedFault;
using state::testing::key_of;
using state::testing::RouteFixture;
// The simulator's route pattern for listings, used both to script answers and to read back the
// requests.
const std::string kTreeRoute = "/snapshots/:snapshot_id/tree";

TEST(RestoreListing, ParentOfPath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a/b", "/a"}, {"/a", "/"}, {"/a/b/", "/a"}, {"a/b", "a"}, {"a", "/"}, {"/", "/"}, {"", "/"}, {"//", "/"}};
  // Trailing slashes are ignored, and the root, empty text and a single relative name all give
  // "/".
  for (const auto& [path, parent] : cases) EXPECT_EQ(listing_parent(path), parent) << path;
}

TEST(RestoreListing, NodesBecomeEntriesInPreOrder) {
  auto node = [](std::string name, std::string type, std::optional<std::vector<core::api::FileEntry>> children = {}) {
    core::api::FileEntry e;
    e.name = std::move(name);
    e.type = std::move(type);
    e.children = std::move(children);
    return e;
  };
  std::vector<ListingEntry> out;
  // Children given inline are flattened in pre-order, each path built from its parent's path; a
  // trailing slash on the parent is not doubled.
  listing_entries_from_tree(
      "/a", {node("n", "directory", {{node("y", "file"), node("z", "directory", {{node("w", "file")}})}})}, out);
  listing_entries_from_tree("/a/", {node("x", "Directory")}, out);
  listing_entries_from_tree("", {node("r", "file")}, out);
  std::vector<std::string> paths;
  for (const auto& e : out) paths.push_back(e.path + (e.is_dir ? "/" : ""));
  EXPECT_EQ(paths, (std::vector<std::string>{"/a/n/", "/a/n/y", "/a/n/z/", "/a/n/z/w", "/a/x", "/r"}));
  // "Directory" with a capital letter still counts as a folder, while entry_type keeps the text as
  // it was received.
  EXPECT_EQ(out[4].entry_type, "Directory");
  // A file sent without a size gets 0.
  EXPECT_EQ(out[1].size, 0u);
}

// Scripted folder answers, one per call in order (each fault answers once,
// then lets the next one answer).
void script_tree(RouteFixture& r, const std::vector<std::string>& bodies) {
  // Each scripted answer is used for one listing request, in the order added.
  for (const std::string& body : bodies) r.cloud.sim->add_fault(ScriptedFault::answer("GET", kTreeRoute, 200, body));
}

std::vector<std::string> tree_queries(const RouteFixture& r) {
  std::vector<std::string> out;
  // Keeps the query part, from the "?" onward.
  for (const auto& req : r.cloud.sim->requests_to("GET", kTreeRoute)) out.push_back(req.target.substr(req.target.find('?')));
  return out;
}

TEST(RestoreListing, RecursiveWalkGoesDepthFirstOneRequestPerFolder) {
  struct Case {
    const char* name;
    bool recursive;
    std::vector<std::string> bodies;
    std::vector<std::string> paths;  // empty with an error
    std::string error;
    std::vector<std::string> queries;
  };
  // The root lists two folders, b then c, and a file of 3 bytes.
  const std::string root = R"({"path":"/a","entries":[{"name":"b","type":"directory"},{"name":"c","type":"directory"},{"name":"f","type":"file","size":3,"file_id":"F"}]})";
  // The recursive walk asks for /a/c before /a/b, taking the last folder found first, and it
  // ignores the "path" field of the answers. In the repeat case, b's inline child d is queued and
  // listed first; listing /a/b then returns d a second time, which fails the walk as cyclic.
  const std::vector<Case> cases = {
      {"flat", false, {root}, {"/a/b", "/a/c", "/a/f"}, "", {"?path=%2Fa"}},
      {"recursive", true,
       {root, R"({"path":"","entries":[{"name":"y","type":"file"}]})", R"({"path":"","entries":[]})"},
       {"/a/b", "/a/c", "/a/f", "/a/c/y"}, "", {"?path=%2Fa", "?path=%2Fa%2Fc", "?path=%2Fa%2Fb"}},
      {"nested children lead to a repeat", true,
       {R"({"path":"","entries":[{"name":"b","type":"directory","children":[{"name":"d","type":"directory"}]}]})",
        R"({"path":"","entries":[]})", R"({"path":"","entries":[{"name":"d","type":"directory"}]})"},
       {}, "Cyclic snapshot tree", {"?path=%2Fa", "?path=%2Fa%2Fb%2Fd", "?path=%2Fa%2Fb"}},
      {"third request fails", true, {root, R"({"path":"","entries":[]})"}, {}, "Server error: ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RouteFixture r;
    script_tree(r, c.bodies);
    // Only the "third request fails" case has two bodies and a "Server" error; its 503 comes after
    // the two scripted answers, so it answers the third listing request.
    if (c.bodies.size() == 2 && c.error.starts_with("Server")) {
      r.cloud.sim->add_fault(ScriptedFault::answer("GET", kTreeRoute, 503, "down"));
    }
    // The snapshot id contains a space, which the check at the end expects to appear as %20 in
    // every request.
    auto listed = fetch_snapshot_tree(*r.app, *operation_client(*r.app), "snap 1", "/a", c.recursive);
    if (!c.error.empty()) {
      ASSERT_FALSE(listed);
      EXPECT_TRUE(listed.error().starts_with(c.error)) << listed.error();
    } else {
      ASSERT_TRUE(listed) << listed.error();
      std::vector<std::string> paths;
      for (const auto& e : *listed) paths.push_back(e.path);
      EXPECT_EQ(paths, c.paths);
    }
    if (!c.queries.empty()) {
      EXPECT_EQ(tree_queries(r), c.queries);
    }
    for (const auto& req : r.cloud.sim->requests_to("GET", kTreeRoute)) {
      EXPECT_TRUE(req.target.find("/snapshots/snap%201/tree?") != std::string::npos) << req.target;
    }
  }
}

TEST(RestoreListing, WithoutRefreshTokenNothingIsRequested) {
  RouteFixture r;
  r.app->fields().refresh_token_cell->set(std::nullopt);
  auto client = operation_client(*r.app);
  // Without a refresh token no client is made, so no request is sent at all.
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error(), "Not authenticated");
  EXPECT_TRUE(r.cloud.sim->requests().empty());
}

TEST(RestoreKeys, FindKeyByIdZeroesTheKeysBeforeTheMatch) {
  std::vector<keys::Key> keys = {key_of(1), key_of(2), key_of(3)};
  // The match and every key before it are reset to an empty Key, keys after the match stay as they
  // were, and with no match every key is reset.
  auto found = keys::find_key_by_id(keys, core::crypto::cmk_id(key_of(2)));
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, key_of(2));
  EXPECT_EQ(keys[0], keys::Key());
  EXPECT_EQ(keys[1], keys::Key());
  EXPECT_EQ(keys[2], key_of(3));
  std::vector<keys::Key> none = {key_of(4)};
  EXPECT_FALSE(keys::find_key_by_id(none, core::crypto::cmk_id(key_of(5))));
  EXPECT_EQ(none[0], keys::Key());
}

TEST(RestoreKeys, KeyForIdLocalFirstThenTheKeyStoreFiledByOwnId) {
  const std::string kKeysRoute = "/keys";
  RouteFixture r;
  const auto a = key_of(1), b = key_of(2);
  // The held key is answered without asking the service.
  r.app->fields().master_key.set(a);
  // A master key the app already holds is returned without asking the key store.
  auto held = keys::master_key_for_id(*r.app, *operation_client(*r.app), core::crypto::cmk_id(a));
  ASSERT_TRUE(held) << held.error();
  EXPECT_EQ(*held, a);
  EXPECT_TRUE(r.cloud.sim->requests_to("GET", kKeysRoute).empty());

  // A store holding a and b, b sent under a wrong id: both filed by their own ids.
  r.app->fields().master_key.set(std::nullopt);
  r.cloud.deposit(a);
  // The store sends b under a wrong key_id; it is still found by its own cmk_id, because keys are
  // filed under the id computed from the key itself.
  r.cloud.sim->add_fault(ScriptedFault::answer(
      "GET", kKeysRoute, 200,
      fmt::format(R"({{"data":[{{"key_id":"{}","key":"{}"}},{{"key_id":"wrong","key":"{}"}}]}})",
                  core::crypto::cmk_id(a), state::testing::b64(a), state::testing::b64(b))));
  auto fetched = keys::master_key_for_id(*r.app, *operation_client(*r.app), core::crypto::cmk_id(b));
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(*fetched, b);
  EXPECT_EQ(r.cloud.sim->requests_to("GET", kKeysRoute).size(), 1u);
  // Later lookups of a and b send no further request, so the keys from the one fetch are kept.
  for (const auto& k : {a, b}) {
    auto again = keys::master_key_for_id(*r.app, *operation_client(*r.app), core::crypto::cmk_id(k));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, k);
  }
  EXPECT_EQ(r.cloud.sim->requests_to("GET", kKeysRoute).size(), 1u);

  auto missing = keys::master_key_for_id(*r.app, *operation_client(*r.app), core::crypto::cmk_id(key_of(9)));
  ASSERT_FALSE(missing);
  // An id matching no key gives kRecoveryKeyUnavailable.
  EXPECT_EQ(missing.error(), keys::kRecoveryKeyUnavailable);

  // A malformed entry fails the whole fetch and stores nothing.
  RouteFixture fresh;
  // The secure store's entry count is taken before the fetch; it is unchanged afterwards, so the
  // valid first entry was not stored either.
  const std::size_t entries = fresh.fx.secure->memory().entry_count();
  fresh.cloud.sim->add_fault(ScriptedFault::answer(
      "GET", kKeysRoute, 200,
      fmt::format(R"({{"data":[{{"key_id":"x","key":"{}"}},{{"key_id":"y","key":"AAAA"}}]}})", state::testing::b64(b))));
  auto malformed = keys::master_key_for_id(*fresh.app, *operation_client(*fresh.app), core::crypto::cmk_id(b));
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error(),
            "Could not reach the key store on the server: Server error: The server returned a malformed master key");
  EXPECT_EQ(fresh.fx.secure->memory().entry_count(), entries);
}

TEST(RestoreProgress, StatusFollowsBytes) {
  using namespace std::chrono;
  struct Case {
    std::uint64_t done, total;
    nanoseconds elapsed;
    float progress, speed;
    std::optional<std::uint64_t> eta;
  };
  // A total of 0 counts as 100 %. 10 of 10 bytes in 1 s gives 0.00001, so speed is in MB/s with 1
  // MB = 10^6 bytes, and there is no ETA once everything is done. 3e6 of 1e7 in 1.5 s gives 30 %
  // at 2 MB/s, and 7e6 bytes left at 2e6 per second is 3.5 s, rounded up to 4. 1000 bytes with
  // zero elapsed time gives 1 MB/s, as if over one millisecond, with an ETA of 1.
  const std::vector<Case> cases = {
      {0, 0, seconds(1), 100, 0, std::nullopt},
      {0, 10, seconds(1), 0, 0, std::nullopt},
      {10, 10, seconds(1), 100, 0.00001f, std::nullopt},
      {3'000'000, 10'000'000, milliseconds(1500), 30, 2.0f, 4},
      {1'000, 2'000, nanoseconds(0), 50, 1.0f, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.done);
    // The counts are files processed 1, files total 2, then bytes done and bytes total.
    auto s = restore_progress_status("Plan", "/a/x", c.elapsed, {1, 2, c.done, c.total});
    EXPECT_EQ(s.operation_type, "restore");
    EXPECT_EQ(s.backup_set_name, "Plan");
    EXPECT_EQ(s.current_file, "/a/x");
    EXPECT_EQ(s.files_processed, 1u);
    EXPECT_EQ(s.files_total, 2u);
    EXPECT_FLOAT_EQ(s.progress, c.progress);
    EXPECT_FLOAT_EQ(s.speed_mbps, c.speed);
    EXPECT_EQ(s.eta_seconds, c.eta);
  }
}

TEST(RestoreFilePool, BoundedOrderedAndStopsAtTheFirstFailure) {
  // The width is raised to at least 1 and capped at 32.
  EXPECT_EQ(clamp_concurrency(0), 1u);
  EXPECT_EQ(clamp_concurrency(8), 8u);
  EXPECT_EQ(clamp_concurrency(64), 32u);

  // For each width, at most that many steps run at once, slots stay below the width, and every
  // index runs exactly once.
  for (std::size_t width : {1u, 4u, 32u}) {
    SCOPED_TRACE(width);
    std::atomic<int> running{0}, peak{0};
    std::mutex m;
    std::set<std::size_t> slots;
    std::atomic<bool> stop{false};
    std::vector<std::atomic<int>> seen(100);
    auto done = run_file_steps(100, width, stop, [&](std::size_t i, std::size_t slot) -> std::expected<void, std::string> {
      const int now = ++running;
      // Raises peak to the current count with compare-exchange, retrying while another step
      // changes it.
      for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
      }
      {
        std::lock_guard lock(m);
        slots.insert(slot);
      }
      ++seen[i];
      std::this_thread::yield();
      --running;
      return {};
    });
    EXPECT_TRUE(done);
    EXPECT_LE(peak.load(), static_cast<int>(width));
    EXPECT_LE(*slots.rbegin(), width - 1);
    for (auto& s : seen) EXPECT_EQ(s.load(), 1);
  }

  // One pool across batches of every size: each step once per batch, never in a slot beyond the width.
  FileStepPool pool(4);
  for (const std::size_t count : {100u, 0u, 3u, 57u}) {
    SCOPED_TRACE(count);
    std::atomic<bool> stop{false};
    std::vector<std::atomic<int>> seen(count);
    std::atomic<std::size_t> widest{0};
    auto done = pool.run(count, stop, [&](std::size_t i, std::size_t slot) -> std::expected<void, std::string> {
      ++seen[i];
      for (std::size_t w = widest.load(); slot > w && !widest.compare_exchange_weak(w, slot);) {
      }
      return {};
    });
    EXPECT_TRUE(done);
    EXPECT_LT(widest.load(), pool.width());
    for (auto& s : seen) EXPECT_EQ(s.load(), 1);
  }

  // Step 3 fails while the others wait on the stop flag: they see it, and nothing after them starts.
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> started{0};
  auto failed = run_file_steps(50, 4, stop, [&](std::size_t i, std::size_t) -> std::expected<void, std::string> {
    ++started;
    if (i == 3) return std::unexpected(std::string("file 3 failed"));
    while (!stop.load()) std::this_thread::yield();
    return std::unexpected(std::string("Restore cancelled"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "file 3 failed");
  EXPECT_EQ(started.load(), 4u);
}

}  // namespace
}  // namespace ormavel::daemon::restore
