// The road through the two programs as the desktop program walks it: calls to
// the daemon's local API, the simulator's control API in the place of the
// browser and of a failing network, and the files on both sides.
#pragma once

#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "process_test_support.h"

namespace e2e {

using namespace process_test;
namespace fs = std::filesystem;

// Chunks of 64 KiB on average, so that a few MB make many chunks.
inline constexpr std::string_view kSmallChunks = "[backup]\nchunk_size_bytes = 65536\n";

inline constexpr std::string_view kChunkPlanRoute = "/snapshots/:snapshot_id/chunks/plan";
inline constexpr std::string_view kStorageRoute = "/storage/chunks/:chunk_id";
inline constexpr std::string_view kSnapshotRoute = "/snapshots/:snapshot_id";

// Starts both programs with small chunks; `p.base` stays empty on a failure.
inline void start(TwoPrograms& p, const char* bus) {
  p.extra_config = std::string(kSmallChunks);
  p.start(bus, "ormavel.e2e");
}

// Both programs started for the case, the daemon signed in.
class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = TwoPrograms::session_bus();
    if (bus_ == nullptr) GTEST_SKIP() << "no session bus for the secure store";
    start(p, bus_);
    ASSERT_FALSE(p.base.empty());
    sign_in(p);
  }

  TwoPrograms p;
  const char* bus_ = nullptr;
};

inline json::Value parsed(const std::string& body) {
  auto value = json::parse(body);
  EXPECT_TRUE(value) << body;
  return value.value_or(json::Value{});
}

inline std::uint64_t number(const json::Value& object, std::string_view key) {
  const json::Value* found = object.find(key);
  const auto* n = found ? std::get_if<std::uint64_t>(&found->data) : nullptr;
  return n ? *n : 0;
}

inline std::string text(const json::Value& object, std::string_view key) {
  const json::Value* found = object.find(key);
  return found && found->string() ? *found->string() : std::string();
}


// Polls the status until it shows the sign-in, which a started daemon
// confirms with the service first; false after the deadline.
inline bool wait_until_signed_in(const TwoPrograms& p) {
  for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
    if (p.call("GET", "/api/status").body.find(R"("authenticated":true)") != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The newest activity records, newest first.
inline std::vector<json::Value> activities(const TwoPrograms& p, int limit = 10) {
  const json::Value list = parsed(p.call("GET", fmt::format("/api/activity?limit={}", limit)).body);
  return list.array() ? *list.array() : std::vector<json::Value>{};
}

// A plan over `folder`, run by hand, in the body `scripts/run` shows; its id.
inline std::string create_plan(const TwoPrograms& p, const fs::path& folder, std::string_view excludes = "") {
  const auto created = p.call("POST", "/api/backup-sets",
                              fmt::format(R"({{"name":"{}","paths":["{}"],"exclude_patterns":[{}],)"
                                          R"("schedule_type":"manual","retention_days":30}})",
                                          folder.filename().string(), folder.string(), excludes));
  EXPECT_EQ(created.status, 201) << created.body;
  return field(created.body, "id");
}

inline void start_run(const TwoPrograms& p, const std::string& plan) {
  const auto run = p.call("POST", "/api/backup-sets/" + plan + "/run");
  EXPECT_EQ(run.status, 202) << run.body;
}

// Runs the plan to its end; the type of the activity it ended with.
inline std::string run_to_end(const TwoPrograms& p, const std::string& plan) {
  start_run(p, plan);
  EXPECT_TRUE(wait_until_idle(p));
  return newest_activity(p);
}

// The plan as the plan list shows it.
inline json::Value plan_view(const TwoPrograms& p, const std::string& plan) {
  const json::Value list = parsed(p.call("GET", "/api/backup-sets").body);
  if (list.array()) {
    for (const json::Value& entry : *list.array()) {
      if (text(entry, "id") == plan) return entry;
    }
  }
  ADD_FAILURE() << "no plan " << plan;
  return {};
}

struct RestorePoint {
  std::string id;
  std::string status;
};

// The plan's restore points as the list answers them (newest first).
inline std::vector<RestorePoint> restore_points(const TwoPrograms& p, const std::string& plan) {
  const auto answer = p.call("GET", "/api/backup-sets/" + plan + "/snapshots");
  EXPECT_EQ(answer.status, 200) << answer.body;
  std::vector<RestorePoint> out;
  const json::Value list = parsed(answer.body);
  if (list.array()) {
    for (const json::Value& entry : *list.array()) out.push_back({text(entry, "id"), text(entry, "status")});
  }
  return out;
}

inline std::vector<std::string> with_status(const std::vector<RestorePoint>& points, std::string_view status) {
  std::vector<std::string> out;
  for (const auto& point : points) {
    if (point.status == status) out.push_back(point.id);
  }
  return out;
}

// Restores `path` of a restore point into `target`; the activity it ended with.
inline std::string restore(const TwoPrograms& p, const std::string& point, const std::string& path,
                           const fs::path& target) {
  const auto started = p.call("POST", "/api/restore",
                              fmt::format(R"({{"snapshot_id":"{}","paths":["{}"],"target_path":"{}"}})", point, path,
                                          target.string()));
  EXPECT_EQ(started.status, 202) << started.body;
  EXPECT_TRUE(wait_until_idle(p));
  return newest_activity(p);
}

// ---- the simulator's request log ----

struct Logged {
  std::string method;
  std::string path;
  std::string route;
  std::uint64_t status = 0;
};

inline std::vector<Logged> requests(const TwoPrograms& p) {
  const json::Value log = parsed(p.control("GET", "requests", {}).body);
  std::vector<Logged> out;
  const json::Value* list = log.find("requests");
  if (list && list->array()) {
    for (const json::Value& r : *list->array()) {
      out.push_back({text(r, "method"), text(r, "path"), text(r, "route"), number(r, "status")});
    }
  }
  return out;
}

inline std::size_t count(const std::vector<Logged>& log, std::string_view method, std::string_view route) {
  std::size_t n = 0;
  for (const Logged& r : log) n += r.method == method && r.route == route;
  return n;
}

// Waits until the simulator holds a call; false after the deadline.
inline bool wait_until_held(const TwoPrograms& p) {
  for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
    if (p.control("GET", "faults/held", {}).body != R"({"held":0})") return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Waits until no call of `route` is being served; false after the deadline.
inline bool wait_until_answered(const TwoPrograms& p, std::string_view method, std::string_view route) {
  for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
    bool serving = false;
    for (const Logged& r : requests(p)) serving |= r.method == method && r.route == route && r.status == 0;
    if (!serving) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

inline std::size_t stored_chunks(const TwoPrograms& p) {
  const json::Value chunks = parsed(p.control("GET", "chunks", {}).body);
  const json::Value* list = chunks.find("chunks");
  return list && list->array() ? list->array()->size() : 0;
}

// ---- files ----

// One entry of a folder as a user sees it: bytes, whole-second modification
// time and read-only state of a file; a folder is only there.
struct Entry {
  bool folder = false;
  std::string bytes;
  std::int64_t mtime = 0;
  bool read_only = false;
  bool operator==(const Entry&) const = default;
};
using Tree = std::map<std::string, Entry>;

inline Tree capture(const fs::path& root) {
  Tree tree;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = fs::relative(it->path(), root).generic_string();
    if (it->is_directory()) {
      tree[name + "/"] = Entry{true, {}, 0, false};
      continue;
    }
    const struct stat st = stat_of(it->path());
    tree[name] = Entry{false, read_text(it->path()), st.st_mtim.tv_sec, (st.st_mode & 0222) == 0};
  }
  EXPECT_FALSE(ec) << root << ": " << ec.message();
  return tree;
}

// Failures name sizes and times, not the bytes.
inline void PrintTo(const Entry& e, std::ostream* out) {
  if (e.folder) {
    *out << "folder";
  } else {
    *out << e.bytes.size() << " B, mtime " << e.mtime << (e.read_only ? ", read-only" : "");
  }
}

// Writes a file with a modification time of its own, in whole seconds long
// ago, so that a restore that sets none shows.
inline void put_file(const fs::path& path, std::string_view bytes, std::int64_t mtime) {
  fs::create_directories(path.parent_path());
  write_text(path, bytes);
  const timeval times[2] = {{mtime, 0}, {mtime, 0}};
  EXPECT_EQ(::utimes(path.c_str(), times), 0) << path;
}

// Parses every JSON file below `dir`: the state files read back, and none
// was set aside as damaged.
inline void expect_json_files_read(const fs::path& dir) {
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    EXPECT_EQ(entry.path().filename().string().find(".damaged-"), std::string::npos) << entry.path();
    if (entry.path().extension() != ".json") continue;
    ++files;
    EXPECT_TRUE(json::parse(read_text(entry.path()))) << entry.path();
  }
  EXPECT_GT(files, 0u);
}

}  // namespace e2e
