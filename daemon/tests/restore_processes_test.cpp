// A restore through the two programs as a user meets them: a folder backed
// up by another device of the same subscriber into the simulator's process,
// then restored by the daemon's process into a new folder; and a daemon
// stopped in the middle of a restore.
#include <chrono>
#include <fstream>
#include <regex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <mutex>

#include "file_probe.h"
#include "http_test_server.h"
#include "ormavel/core/api/endpoints.h"
#include "ormavel/core/backup/upload.h"
#include "ormavel/core/chunking/engine_settings.h"
#include "ormavel/core/crypto/keys.h"
#include "ormavel/core/encoding.h"
#include "process_test_support.h"

namespace {

using namespace std::chrono_literals;
using namespace process_test;
namespace core = ormavel::core;
namespace fs = std::filesystem;

// Another device of the subscriber signs in to the simulator and backs
// `folder` up; the restore point's id.
std::string backed_up_by_another_device(const TwoPrograms& p, const fs::path& folder) {
  // Posts JSON straight to the simulator with the test's own client; on a transport failure it
  // records the failure and returns an empty response.
  const auto sim_api = [&](std::string path, std::string body) {
    http::Request request;
    request.method = "POST";
    request.url = p.api_url + path;
    request.headers.set("Content-Type", "application/json");
    request.body = std::move(body);
    auto answer = p.client.send(request);
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().message());
    return answer.value_or(http::Response{});
  };
  // The device sign-in flow: start gives a user code and a device code, the test approves the user
  // code, and polling with the device code returns the tokens and the device id.
  const auto start = sim_api("/auth/device/start",
                             R"({"device_name":"Laptop","platform":"windows","client_version":"1.0","hardware_fingerprint":"fp"})");
  p.approve(field(start.body, "user_code"));
  const auto tokens = sim_api("/auth/device/poll", R"({"device_code":")" + field(start.body, "device_code") + R"("})");
  const std::string access = field(tokens.body, "access_token");
  EXPECT_FALSE(access.empty()) << tokens.body;
  auto api = core::api::new_api_client(p.api_url);
  if (!api) return {};
  const auto laptop = api->with_tokens(access, field(tokens.body, "refresh_token"));
  // A fresh master key is uploaded under its id, and the backup set names that id as its
  // encryption key.
  const core::crypto::Key key = core::crypto::generate_key();
  EXPECT_TRUE(core::api::put_key(laptop, core::crypto::cmk_id(key), {core::base64_encode(key.bytes())}));
  core::api::CreateRemoteBackupSet set;
  set.device_id = field(tokens.body, "device_id");
  set.name = folder.filename().string();
  set.paths = {folder.string()};
  set.schedule.mode = "interval";
  set.encryption.client_master_key_id = core::crypto::cmk_id(key);
  auto created = core::api::create_backup_set(laptop, set);
  if (!created) {
    ADD_FAILURE() << created.error().message();
    return {};
  }
  core::backup::BackupEngine engine(laptop, key, nullptr);
  core::config::BackupConfig small_chunks;
  // 64 KiB chunks, so the 200,000 and 300,000-byte files in these tests span several chunks.
  small_chunks.chunk_size_bytes = 65'536;
  engine.set_settings(*core::chunking::apply_backup_config({}, small_chunks));
  auto backed_up = core::backup::run_backup_engine(engine, created->id, {{folder}, {}, std::nullopt}, nullptr);
  if (!backed_up) {
    ADD_FAILURE() << backed_up.error().message();
    return {};
  }
  return backed_up->snapshot_id;
}

// This computer's daemon signs in as the same subscriber and syncs.
void sign_in_daemon(const TwoPrograms& p) {
  // An ASSERT inside sign_in only returns from sign_in, so the fatal-failure check is what stops
  // this helper.
  sign_in(p);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  // The sync after sign-in comes before any restore request in these tests.
  ASSERT_EQ(p.call("POST", "/api/status/sync").status, 200);
}

http::Response post_restore(const TwoPrograms& p, const std::string& snapshot_id, const std::string& selection,
                            const fs::path& target) {
  // The body is built by joining text, so the selection and target must hold no quotes or
  // backslashes.
  return p.call("POST", "/api/restore",
                R"({"snapshot_id":")" + snapshot_id + R"(","paths":[")" + selection + R"("],"target_path":")" +
                    target.string() + R"("})");
}

TEST(RestoreProcesses, FolderOfAnotherDeviceRestoredByTheDaemon) {
  const char* bus = TwoPrograms::session_bus();
  if (bus == nullptr) GTEST_SKIP() << "no session bus for the secure store";
  TwoPrograms p;
  p.start(bus, "ormavel.restore-processes");
  ASSERT_FALSE(p.base.empty());
  const fs::path photos = p.dir / "Photos";
  fs::create_directories(photos / "album");
  write_text(photos / "one.txt", "first photo");
  std::string big(200'000, '\0');
  // Fills the file with bytes that vary from position to position rather than a single repeated
  // value.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
  write_text(photos / "album" / "two.bin", big);
  const std::string snapshot_id = backed_up_by_another_device(p, photos);
  ASSERT_FALSE(snapshot_id.empty());
  sign_in_daemon(p);

  // The target's last name matches the selection's first name, so the files land directly in
  // restored/Photos rather than in restored/Photos/Photos.
  const auto restore = post_restore(p, snapshot_id, "/Photos", p.dir / "restored" / "Photos");
  ASSERT_EQ(restore.status, 202) << restore.body;
  EXPECT_EQ(field(restore.body, "message"), "Restore operation started");
  // 36 characters, the length of a UUID in its hyphenated text form.
  EXPECT_EQ(field(restore.body, "job_id").size(), 36u);

  std::string activities;
  // Polls the newest activities for up to 30 s and stops at the first completed or failed restore.
  for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
    activities = p.call("GET", "/api/activity?limit=5").body;
    if (activities.find("\"restore_completed\"") != std::string::npos ||
        activities.find("\"restore_failed\"") != std::string::npos)
      break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(activities.find("\"restore_completed\""), std::string::npos) << activities;
  EXPECT_EQ(read_text(p.dir / "restored" / "Photos" / "one.txt"), "first photo");
  EXPECT_EQ(read_text(p.dir / "restored" / "Photos" / "album" / "two.bin"), big);
}

TEST(RestoreProcesses, StoppedDaemonCancelsItsRestoreAndLeavesNoPartialFile) {
  const char* bus = TwoPrograms::session_bus();
  if (bus == nullptr) GTEST_SKIP() << "no session bus for the secure store";
  TwoPrograms p;
  p.start(bus, "ormavel.restore-processes");
  ASSERT_FALSE(p.base.empty());
  const fs::path songs = p.dir / "Songs";
  fs::create_directories(songs);
  write_text(songs / "long.bin", std::string(300'000, 's'));
  const std::string snapshot_id = backed_up_by_another_device(p, songs);
  ASSERT_FALSE(snapshot_id.empty());
  sign_in_daemon(p);

  // Every chunk download now takes ten minutes.
  const auto slowed = p.control(
      "faults", R"({"kind":"delay","method":"GET","path_prefix":"/storage/","delay_ms":600000,"times":0})");
  ASSERT_EQ(slowed.status, 204) << slowed.body;
  const fs::path target = p.dir / "restored";
  ASSERT_EQ(post_restore(p, snapshot_id, "/Songs", target).status, 202);
  // The first download waits once the file's temporary file is there.
  bool downloading = false;
  // A file starting with ".tmp" in the target shows that the restore has begun writing a file.
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       !downloading && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(target, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename().string().starts_with(".tmp")) downloading = true;
    }
  }
  ASSERT_TRUE(downloading);

  // The interrupted daemon must exit with status 0 within 20 s.
  EXPECT_EQ(p.daemon->interrupt_and_wait(20s), 0) << read_text(p.daemon->output());
  EXPECT_NE(read_text(p.dir / "data" / "ormavel-daemon.log").find("Daemon stopped"), std::string::npos);
  // No regular file at all is left, neither the temporary file nor any finished one.
  for (const auto& entry : fs::recursive_directory_iterator(target)) {
    EXPECT_FALSE(entry.is_regular_file()) << entry.path();
  }
  std::string activities;
  // The daemon is stopped, so its activities are read from the activities.json files in its data
  // folder.
  for (const auto& entry : fs::recursive_directory_iterator(p.dir / "data")) {
    if (entry.path().filename() == "activities.json") activities += read_text(entry.path());
  }
  EXPECT_NE(activities.find("\"restore_cancelled\""), std::string::npos) << activities;
  EXPECT_NE(activities.find("Restore cancelled from the restore point of "), std::string::npos) << activities;
}

// An answer of the stand-in.
test_http::Response reply(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  test_http::Response answer;
  answer.status = status;
  answer.body = std::move(body);
  answer.headers = std::move(headers);
  return answer;
}

// A hostile service: a stand-in in front of the simulator that forwards
// every call except those `script` answers itself.
class HostileFront {
 public:
  using Script = std::function<std::optional<test_http::Response>(const test_http::Request&)>;

  // The server's handler calls answer with this front's members, and server_ is declared last, so
  // it is built after them and destroyed before them.
  explicit HostileFront(std::string sim_api_url)
      : sim_(std::move(sim_api_url)),
        server_([this](const test_http::Request& request) { return answer(request); }) {}
  // Releasing first lets any handler blocked in hold return before the members are destroyed.
  ~HostileFront() { release(); }

  std::string api_url() const { return server_.url("/api/v1"); }
  // Resets the strike count, so that each case counts only its own script's hits.
  void set(Script script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
    struck_ = 0;
  }
  std::size_t struck() const {
    std::lock_guard lock(mutex_);
    return struck_;
  }
  // Blocks the calling handler until `release`.
  void hold() {
    std::unique_lock lock(mutex_);
    ++struck_;
    released_changed_.wait(lock, [&] { return released_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    released_changed_.notify_all();
  }

 private:
  test_http::Response answer(const test_http::Request& request) {
    Script script;
    {
      std::lock_guard lock(mutex_);
      // The script is copied under the lock and run without it, so a script that calls hold, which
      // takes the same lock, does not deadlock, and other requests can still be answered.
      script = script_;
    }
    if (script) {
      if (auto scripted = script(request)) {
        std::lock_guard lock(mutex_);
        ++struck_;
        return std::move(*scripted);
      }
    }
    return forward(request);
  }

  test_http::Response forward(const test_http::Request& request) const {
    http::Request out;
    out.method = request.method;
    // The simulator's origin plus the request's own target, which already includes the /api/v1
    // prefix.
    out.url = sim_.substr(0, sim_.find("/api/v1")) + request.target;
    for (const auto& [name, value] : request.headers) {
      // Host and Content-Length are left out; they describe the request as it reached the front.
      if (!test_http::iequals(name, "Host") && !test_http::iequals(name, "Content-Length")) out.headers.add(name, value);
    }
    out.body = request.body;
    auto answer = client_.send(out);
    // A failure to reach the simulator is answered with 502 and the error text.
    if (!answer) return reply(502, answer.error().message());
    test_http::Response back = reply(answer->status, std::move(answer->body));
    // Only Content-Type and Retry-After are passed back from the simulator's answer.
    for (const char* name : {"Content-Type", "Retry-After"}) {
      if (auto value = answer->headers.get(name)) back.headers.emplace_back(name, *value);
    }
    return back;
  }

  std::string sim_;
  http::Client client_;
  mutable std::mutex mutex_;
  std::condition_variable released_changed_;
  bool released_ = false;
  Script script_;
  std::size_t struck_ = 0;
  test_http::Server server_;
};

bool is_tree_call(const test_http::Request& r) { return r.target.find("/tree?") != std::string::npos; }
bool is_descriptor_call(const test_http::Request& r) { return r.target.ends_with("/files/restore-urls"); }

// The newest activity; a restore's outcome once `restore_outcome` has seen it.
std::string newest_activity_text(const TwoPrograms& p) { return p.call("GET", "/api/activity?limit=1").body; }

// The first restore outcome after the activity `before`, waiting up to `limit`.
std::string restore_outcome(const TwoPrograms& p, const std::string& before, std::chrono::seconds limit) {
  std::string activities;
  for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
    activities = newest_activity_text(p);
    if (activities != before) {
      for (const char* end : {"\"restore_completed\"", "\"restore_failed\"", "\"restore_cancelled\""}) {
        if (activities.find(end) != std::string::npos) return activities;
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  return activities;
}

// Starts the service, the hostile front before it and the daemon behind that,
// signed in, with another device's backup of a small folder to restore.
void start_behind_front(const char* bus, TwoPrograms& p, std::optional<HostileFront>& front, std::string& snapshot_id) {
  p.start_sim(bus, "ormavel.restore-processes");
  ASSERT_FALSE(p.api_url.empty());
  front.emplace(p.api_url);
  p.daemon_api_url = front->api_url();
  p.start_daemon();
  ASSERT_FALSE(p.base.empty());
  const fs::path songs = p.dir / "Songs";
  fs::create_directories(songs / "inner");
  write_text(songs / "inner" / "one.txt", "one song");
  snapshot_id = backed_up_by_another_device(p, songs);
  ASSERT_FALSE(snapshot_id.empty());
  sign_in_daemon(p);
}

// Whatever the service answers, a restore ends with a clear failure or at the
// user's cancel (also while a call is held or waits out a 429), the slot comes
// free, and the daemon's memory stays small.
TEST(RestoreProcesses, HostileServiceAnswersEndTheRestoreCleanly) {
  const char* bus = TwoPrograms::session_bus();
  if (bus == nullptr) GTEST_SKIP() << "no session bus for the secure store";
  TwoPrograms p;
  std::optional<HostileFront> front;
  std::string snapshot_id;
  start_behind_front(bus, p, front, snapshot_id);
  if (HasFatalFailure()) return;

  // Every listing answers with one folder of the given name, whatever path was asked, so the tree
  // never ends. Each level adds the name plus a slash: 201 bytes × 256 levels is 51,456, under
  // 131,072, so 200-character names hit the depth limit. 1001 × 131 is over 131,072, so
  // 1000-character names hit the length limit first.
  const auto folder_of = [](std::string name) {
    return [name](const test_http::Request& r) -> std::optional<test_http::Response> {
      if (!is_tree_call(r)) return std::nullopt;
      return reply(200, R"({"path":"","entries":[{"name":")" + name + R"(","type":"directory"}]})",
                   {{"Content-Type", "application/json"}});
    };
  };
  // The piece is added 1000 times to the answer's repeat. The expected errors name the body caps:
  // 32 MiB for a listing and 64 MiB for a descriptor batch.
  const auto endless = [](auto matches, std::string opening, std::string piece) {
    return [=](const test_http::Request& r) -> std::optional<test_http::Response> {
      if (!matches(r)) return std::nullopt;
      test_http::Response answer = reply(200, opening, {{"Content-Type", "application/json"}});
      for (int i = 0; i < 1000; ++i) answer.repeat += piece;
      return answer;
    };
  };
  // A 429 that asks for a 60 s wait, which the user's cancel has to cut short.
  const auto rate_limited = [](auto matches) {
    return [=](const test_http::Request& r) -> std::optional<test_http::Response> {
      if (!matches(r)) return std::nullopt;
      return reply(429, "slow down", {{"Retry-After", "60"}});
    };
  };
  // Captures front by reference; the handler counts a strike, blocks until release, then answers
  // 503.
  const auto held = [&](auto matches) {
    return [&, matches](const test_http::Request& r) -> std::optional<test_http::Response> {
      if (!matches(r)) return std::nullopt;
      front->hold();
      return reply(503, "gone");
    };
  };
  const std::string long_name(200, 'n');
  const std::string longer_name(1000, 'l');
  struct Case {
    const char* name;
    HostileFront::Script script;
    std::string selection;
    bool cancel;       // the user cancels once the script has struck
    std::string outcome;  // the activity's type and a piece of its text
    std::string text;
  };
  const std::vector<Case> cases = {
      {"endless tree", folder_of(long_name), "/" + long_name, false, "restore_failed",
       "Snapshot tree is deeper than 256 levels"},
      {"endless tree of long names", folder_of(longer_name), "/" + longer_name, false, "restore_failed",
       "Snapshot tree path is longer than 131072 bytes"},
      {"endless listing", endless(is_tree_call, R"({"path":"","entries":[)", R"({"name":"x","type":"file"},)"), "/Songs",
       false, "restore_failed", "response body exceeds 33554432 bytes"},
      {"endless descriptor batch", endless(is_descriptor_call, R"({"files":[)", R"({"file_id":"x","chunks":[]},)"),
       "/Songs", false, "restore_failed", "response body exceeds 67108864 bytes"},
      {"listing rate limited", rate_limited(is_tree_call), "/Songs", true, "restore_cancelled",
       "Restore preparation cancelled"},
      {"descriptors rate limited", rate_limited(is_descriptor_call), "/Songs", true, "restore_cancelled",
       "Restore cancelled from the restore point"},
      {"listing held", held(is_tree_call), "/Songs", true, "restore_cancelled", "Restore preparation cancelled"},
      {"descriptors held", held(is_descriptor_call), "/Songs", true, "restore_cancelled",
       "Restore cancelled from the restore point"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    front->set(c.script);
    // A new target for each case, so results from one case cannot affect the next.
    const fs::path target = p.dir / ("restored-" + std::to_string(n++));
    const std::string before = newest_activity_text(p);
    ASSERT_EQ(post_restore(p, snapshot_id, c.selection, target).status, 202);
    // The cancel is sent only once the script has struck, so it arrives while the restore is rate
    // limited or held.
    if (c.cancel) {
      for (auto deadline = std::chrono::steady_clock::now() + 20s;
           front->struck() == 0 && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(10ms);
      }
      ASSERT_GT(front->struck(), 0u);
      EXPECT_EQ(p.call("POST", "/api/cancel").status, 200);
    }
    // A cancel: far less than one 60 s wait, or the 30 s limit of a held call.
    const std::string outcome = restore_outcome(p, before, c.cancel ? 20s : 20s * kSlowdown);
    EXPECT_NE(outcome.find(c.outcome), std::string::npos) << outcome;
    EXPECT_NE(outcome.find(c.text), std::string::npos) << outcome;
    // The operation slot has to be free again before the next case posts its restore.
    EXPECT_TRUE(wait_until_idle(p));
    front->set(nullptr);
  }
  // Lets any handler still blocked in hold finish.
  front->release();
  if (!kInstrumented) {
    // The daemon's peak resident memory must stay under 256 MiB, except in instrumented builds.
    EXPECT_LT(peak_rss_bytes(p.daemon->pid()), 256ull << 20);
  }
}

// A folder time beyond what the clock holds in nanoseconds is set as far as
// the file system goes, not wrapped round to 1901.
TEST(RestoreProcesses, FolderTimeInTheYear9999IsNotWrappedRound) {
  const char* bus = TwoPrograms::session_bus();
  if (bus == nullptr) GTEST_SKIP() << "no session bus for the secure store";
  TwoPrograms p;
  std::optional<HostileFront> front;
  std::string snapshot_id;
  start_behind_front(bus, p, front, snapshot_id);
  if (HasFatalFailure()) return;

  // The listings as the service gives them, every time in them moved to the end of 9999.
  front->set([&](const test_http::Request& r) -> std::optional<test_http::Response> {
    if (!is_tree_call(r)) return std::nullopt;
    http::Request out;
    out.url = p.api_url.substr(0, p.api_url.find("/api/v1")) + r.target;
    out.headers.set("Authorization", r.header("Authorization"));
    auto answer = p.client.send(out);
    if (!answer) return reply(502, {});
    static const std::regex time(R"("mtime":"[^"]*")");
    return reply(answer->status, std::regex_replace(answer->body, time, R"("mtime":"9999-12-31T23:59:59Z")"),
                 {{"Content-Type", "application/json"}});
  });
  const fs::path target = p.dir / "restored" / "Songs";
  const std::string before = newest_activity_text(p);
  ASSERT_EQ(post_restore(p, snapshot_id, "/Songs", target).status, 202);
  const std::string outcome = restore_outcome(p, before, 30s);
  EXPECT_NE(outcome.find("restore_completed"), std::string::npos) << outcome;
  EXPECT_EQ(read_text(target / "inner" / "one.txt"), "one song");
  struct stat info {};
  ASSERT_EQ(::stat((target / "inner").c_str(), &info), 0);
  // 4,102,444,800 seconds is the start of 2100, so a time that wrapped round would fail this
  // check.
  EXPECT_GT(info.st_mtime, 4'102'444'800) << "after 2100-01-01";
}

// A daemon killed in the middle of a batch of renames, while it restores
// over an older copy of the same folder: every file there is the older one
// or the restored one, whole, or (gone before) absent; the next restore
// then completes on its own.
TEST(RestoreProcesses, KilledInTheMiddleOfABatchLeavesEveryFileOldOrNewAndWhole) {
  const char* bus = TwoPrograms::session_bus();
  if (bus == nullptr) GTEST_SKIP() << "no session bus for the secure store";
  TwoPrograms p;
  p.start(bus, "ormavel.restore-processes");
  ASSERT_FALSE(p.base.empty());
  const fs::path album = p.dir / "Album";
  fs::create_directories(album);
  constexpr int kFiles = 40;
  std::vector<std::string> restored(kFiles);
  for (int i = 0; i < kFiles; ++i) {
    // A few files of several chunks among small ones.
    restored[i] = i % 10 == 0 ? std::string(200'000 + i, static_cast<char>('a' + i % 26)) : "photo " + std::to_string(i);
    write_text(album / ("p" + std::to_string(i)), restored[i]);
  }
  const std::string snapshot_id = backed_up_by_another_device(p, album);
  ASSERT_FALSE(snapshot_id.empty());
  sign_in_daemon(p);
  const fs::path target = p.dir / "restored" / "Album";
  const auto restore = [&] {
    const std::string before = newest_activity_text(p);
    EXPECT_EQ(post_restore(p, snapshot_id, "/Album", target).status, 202);
    return restore_outcome(p, before, 60s);
  };
  // The first restore fills the target, so the second one writes over existing files.
  ASSERT_NE(restore().find("\"restore_completed\""), std::string::npos);

  // An older copy: every file differs in content and length, some are gone.
  std::vector<std::optional<std::string>> older(kFiles);
  for (int i = 0; i < kFiles; ++i) {
    // Files 3, 10, 17, 24, 31 and 38 are removed; every other file gets different, shorter
    // content.
    if (i % 7 == 3) {
      fs::remove(target / ("p" + std::to_string(i)));
    } else {
      older[i] = "older version " + std::to_string(i);
      write_text(target / ("p" + std::to_string(i)), *older[i]);
    }
  }
  constexpr int kHeldRename = 12;
  const fs::path mark = p.dir / "held";
  // The held daemon takes the rename number and the path of a mark file from its environment; the
  // test waits for that mark file to appear.
  p.daemon_binary = ORMAVEL_HELD_DAEMON_BINARY;
  p.daemon_env = {"ORMAVEL_TEST_HOLD_RENAME=" + std::to_string(kHeldRename), "ORMAVEL_TEST_HOLD_MARK=" + mark.string()};
  p.restart_daemon();
  ASSERT_FALSE(p.base.empty());
  ASSERT_EQ(p.call("POST", "/api/status/sync").status, 200);
  const auto held = post_restore(p, snapshot_id, "/Album", target);
  ASSERT_EQ(held.status, 202) << held.body;
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       !fs::exists(mark) && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(fs::exists(mark)) << "the restore reached its held rename";
  // Killed at once, with no shutdown, while the restore is held at that rename.
  p.daemon->kill_now();

  int renewed = 0;
  for (int i = 0; i < kFiles; ++i) {
    const fs::path file = target / ("p" + std::to_string(i));
    // A missing file is allowed only if it was removed from the older copy.
    if (!fs::exists(file)) {
      EXPECT_FALSE(older[i]) << file << " was there before";
      continue;
    }
    const std::string text = read_text(file);
    if (text == restored[i]) {
      ++renewed;
    } else {
      EXPECT_EQ(older[i].value_or("(absent)"), text) << file;
    }
  }
  // The test expects exactly 11 files renewed, one fewer than kHeldRename.
  EXPECT_EQ(renewed, kHeldRename - 1) << "the kill came between the renames of one batch";

  // Back to the normal binary with no hold, which has to finish the restore over this partly
  // restored folder.
  p.daemon_binary = ORMAVEL_DAEMON_BINARY;
  p.daemon_env.clear();
  p.start_daemon();
  ASSERT_FALSE(p.base.empty());
  ASSERT_EQ(p.call("POST", "/api/status/sync").status, 200);
  ASSERT_NE(restore().find("\"restore_completed\""), std::string::npos);
  for (int i = 0; i < kFiles; ++i) EXPECT_EQ(read_text(target / ("p" + std::to_string(i))), restored[i]) << i;
}

}  // namespace
