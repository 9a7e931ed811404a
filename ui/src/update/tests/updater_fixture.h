// The updater against a release server over TLS (a test CA), a fake daemon
// on loopback http, a fake shell and notifier, and a clock that moves in steps.
#pragma once

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stop_token>
#include <thread>

#include "fake_daemon.h"
#include "ormavel/core/crypto/digest.h"
#include "release_signing.h"
#include "scoped_env.h"
#include "test_dir.h"
#include "tls_test_server.h"
#include "update/updater.h"

namespace update_testing {

using namespace ormavel::ui;
using namespace ormavel::ui::update;

// A clock whose sleeps end only when the test steps it: `step` ends the
// current sleep (time moves by its length) and returns once the sleeper sleeps
// again or has finished.
class SteppingClock final : public ormavel::core::Clock {
 public:
  // Wall time starts at a fixed instant and moves only through finished sleeps and `advance`.
  WallTime wall_now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  // Steady time counts the same ticks as wall time since its epoch, so both clocks move together.
  SteadyTime steady_now() const override {
    std::lock_guard lock(mutex_);
    return SteadyTime{} + (now_ - WallTime{});
  }
  // Records the requested length and tells `step` the sleeper is waiting, then blocks until `step`
  // sets go_ or the stop token fires. Time moves by the full duration only on a step; a stop
  // returns false without moving time.
  bool sleep_for(Duration duration, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    sleeps_.push_back(duration);
    sleeping_ = true;
    changed_.notify_all();
    // The wait returns false only when a stop arrives before go_ is set.
    const bool woken = changed_.wait(lock, stop, [&] { return go_; });
    sleeping_ = false;
    // go_ is cleared on every exit, so a later sleep cannot end at once.
    go_ = false;
    if (!woken) return false;
    now_ += std::chrono::duration_cast<WallTime::duration>(duration);
    // Wakes the stepping thread, which waits for the next recorded sleep or for finish.
    changed_.notify_all();
    return true;
  }
  using Clock::sleep_for;

  // Moves time without ending a sleep or waking anyone, for gaps such as a restart.
  void advance(Duration duration) {
    std::lock_guard lock(mutex_);
    now_ += std::chrono::duration_cast<WallTime::duration>(duration);
  }
  // Blocks until the sleeper is in a sleep or has finished, without ending the sleep.
  void wait_sleeping() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return sleeping_ || finished_; });
  }
  // First waits until the loop is asleep, then ends that sleep and waits for a newer one to start.
  // The work between two sleeps, a whole check, is therefore done when `step` returns. Comparing
  // the sleep count keeps `step` from returning on the sleep it just ended.
  void step() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return sleeping_ || finished_; });
    // On a finished loop, `step` returns at once, so extra steps after the loop ends never block.
    if (finished_) return;
    const std::size_t before = sleeps_.size();
    go_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return (sleeping_ && sleeps_.size() > before) || finished_; });
  }
  void finish() {
    std::lock_guard lock(mutex_);
    finished_ = true;
    changed_.notify_all();
  }
  bool finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
  }
  // Must be called before a new loop starts on the same clock, or `step` would return at once on
  // the old finished flag.
  void restart() {
    std::lock_guard lock(mutex_);
    finished_ = false;
  }
  std::vector<Duration> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  // A fixed starting instant keeps expected times and time strings reproducible.
  WallTime now_ = WallTime{std::chrono::sys_days(std::chrono::year(2025) / 3 / 1) + std::chrono::hours(10)};
  std::vector<Duration> sleeps_;
  bool sleeping_ = false;
  bool go_ = false;
  bool finished_ = false;
};

// Records each shell call under its mutex, since the updater may call it from threads other than
// the test's.
struct FakeShell final : UpdateShell {
  std::expected<void, std::string> emit_update_status(std::string_view json) override {
    std::lock_guard lock(mutex);
    events.emplace_back(json);
    return {};
  }
  void request_exit(int code) override {
    std::lock_guard lock(mutex);
    exits.push_back(code);
  }
  void show_main_window() override {
    std::lock_guard lock(mutex);
    ++windows_shown;
  }
  void write_ui_log(std::string_view line) override {
    std::lock_guard lock(mutex);
    log.emplace_back(line);
  }
  // Returns and empties the recorded events, so each call sees only the events since the previous
  // call.
  std::vector<std::string> take_events() {
    std::lock_guard lock(mutex);
    return std::exchange(events, {});
  }
  std::mutex mutex;
  std::vector<std::string> events;
  std::vector<int> exits;
  std::vector<std::string> log;
  int windows_shown = 0;
};

// Collects notices as title and body pairs; `taken` returns and empties them.
struct FakeNotifier final : Notifier {
  std::expected<void, std::string> notify(std::string_view title, std::string_view body) override {
    std::lock_guard lock(mutex);
    notices.emplace_back(title, body);
    return {};
  }
  std::vector<std::pair<std::string, std::string>> taken() {
    std::lock_guard lock(mutex);
    return std::exchange(notices, {});
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> notices;
};

using ormavel::ui::testing::FakeStartAtLogin;
using ormavel::ui::testing::Scripted;

// The command layer's fake daemon with the routes the updater meets: prepare
// and resume confirm, the settings allow notices, until scripted otherwise.
class UpdateDaemon {
 public:
  UpdateDaemon() { defaults(); }
  // Restores the three default routes, undoing any answers a test or table row scripted.
  void defaults() {
    prepare({204});
    resume({204});
    notifications(true);
  }
  void prepare(Scripted answer) { fake_.script("POST /api/update/prepare", std::move(answer)); }
  void resume(Scripted answer) { fake_.script("POST /api/update/resume", std::move(answer)); }
  void notifications(bool enabled) {
    // The settings answer is a complete settings object in which only notifications_enabled
    // varies; the doubled braces are literal braces in fmt's format syntax.
    fake_.script("GET /api/settings",
                 {200, fmt::format(R"({{"bandwidth_limit_mbps":null,"schedule_enabled":true,)"
                                   R"("notifications_enabled":{},"auto_start":false,"backup_hour":2,)"
                                   R"("backup_minute":0,"preferred_language":"en"}})",
                                   enabled)});
  }
  std::string url() const { return fake_.base(); }
  std::vector<test_http::Request> requests() const { return fake_.log(); }
  // Counts requests whose target matches exactly, across the whole log since the fake started.
  std::size_t count(std::string_view target) const {
    std::size_t n = 0;
    for (const auto& request : fake_.log()) n += request.target == target;
    return n;
  }

 private:
  ormavel::ui::testing::FakeDaemon fake_;
};

// The installed version, with build metadata after the +; publishing it leaves the server offering
// nothing newer.
inline constexpr const char* kInstalled = "1.0.2+147";

// The script that stands in for the installer: records its arguments.
inline std::string installer_script() { return "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$ORMAVEL_TEST_ARGS_FILE\"\n"; }

class UpdaterTest : public ::testing::Test {
 public:
  // The temp directory and CA file must exist, and the installer and signed manifest must be set,
  // before the first updater is built.
  UpdaterTest() {
    std::filesystem::create_directories(temp_);
    ca_.write_ca_pem(dir_ / "ca.pem");
    set_installer(installer_script());
    publish("1.0.3");
    make_updater();
  }
  // Resets the updater before the state it was given.
  ~UpdaterTest() override {
    updater_.reset();
    state_.reset();
  }

  // Builds a fresh state and updater on the same state file, so a second call acts as a restart
  // that reloads persisted state. Both TLS clients are given the test CA file.
  void make_updater() {
    updater_.reset();
    state_.reset();
    UpdateConfig config;
    config.release_base_url = release_server_.url("/r");
    config.installed_version = kInstalled;
    config.state_file = dir_ / "config" / "Ormavel" / "update_state.json";
    config.release = settings_for(key_);
    config.manifest_client = default_manifest_client_options();
    config.manifest_client.ca_file_for_tests = (dir_ / "ca.pem").string();
    config.download_client = default_download_client_options();
    config.download_client.ca_file_for_tests = (dir_ / "ca.pem").string();
    state_ = std::make_unique<UpdateState>(std::move(config));
    UpdaterPorts ports{*state_, daemon_state_, start_at_login_, notifier_, shell_, clock_,
                       [this](std::string_view line) {
                         std::lock_guard lock(mutex_);
                         diagnostics_.emplace_back(line);
                       }};
    // Only an override set by a test replaces the updater's default installer path.
    if (installer_path_) ports.installer_path = installer_path_;
    updater_ = std::make_unique<Updater>(std::move(ports));
  }

  // The installer the release server hands out, and the manifest signed for it.
  void set_installer(std::string bytes) {
    // Also resets the download answer to the new bytes, so setting an installer undoes an earlier
    // installer_answer.
    std::lock_guard lock(mutex_);
    installer_ = std::move(bytes);
    installer_response_ = test_tls::Response{200, {}, installer_};
  }
  // Signs a manifest for the hash and size of the current installer bytes. After set_installer the
  // manifest must be published again, or the hash no longer matches.
  void publish(std::string version, std::optional<std::string> url = std::nullopt) {
    std::string bytes;
    {
      // Signing works on a copy taken under the lock, so a concurrent set_installer cannot change
      // the bytes partway through.
      std::lock_guard lock(mutex_);
      bytes = installer_;
    }
    const auto release = signed_release(key_, std::move(version), ormavel::core::crypto::sha256_hex(bytes),
                                        bytes.size(), url.value_or(release_server_.url("/i.exe")));
    std::lock_guard lock(mutex_);
    manifest_response_ = test_tls::Response{200, {}, manifest_json(release)};
  }
  void manifest_answer(test_tls::Response response) {
    std::lock_guard lock(mutex_);
    manifest_response_ = std::move(response);
  }
  void installer_answer(test_tls::Response response) {
    std::lock_guard lock(mutex_);
    installer_response_ = std::move(response);
  }
  std::vector<std::string> diagnostics() {
    std::lock_guard lock(mutex_);
    return diagnostics_;
  }
  // Lists everything in the temp directory, which TMPDIR points at, so the updater's temp
  // installer appears here.
  std::vector<std::filesystem::path> temp_files() const {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(temp_)) files.push_back(entry.path());
    return files;
  }
  std::filesystem::path state_file() const { return state_->config().state_file; }

  SigningKey key_;
  TestDir dir_;
  // Built from dir_, so it must be declared after it. TMPDIR sends the updater's temp files into
  // the test directory, and the args-file variable tells the script where to write.
  std::filesystem::path temp_ = dir_ / "tmp";
  ScopedEnv tmpdir_{"TMPDIR", temp_.string()};
  ScopedEnv args_file_{"ORMAVEL_TEST_ARGS_FILE", (dir_ / "installer-args").string()};
  test_tls::TestCa ca_;
  std::mutex mutex_;
  std::string installer_;
  test_tls::Response manifest_response_;
  test_tls::Response installer_response_;
  // Answers from the current responses under the lock, so tests can swap them while the server
  // runs. /r/latest.json is the manifest under the base URL's /r prefix, /i.exe is the default
  // installer, and any other target gets a 404.
  test_tls::Server release_server_{ca_, [this](const test_http::Request& request) {
                                     std::lock_guard lock(mutex_);
                                     if (request.target == "/r/latest.json") return manifest_response_;
                                     if (request.target == "/i.exe") return installer_response_;
                                     return test_tls::Response{404, {}, ""};
                                   }};
  UpdateDaemon daemon_;
  // Declared after daemon_, so the fake's URL exists when this is built.
  DaemonState daemon_state_{daemon_.url(), "secret-token"};
  FakeStartAtLogin start_at_login_;
  FakeNotifier notifier_;
  FakeShell shell_;
  SteppingClock clock_;
  std::vector<std::string> diagnostics_;
  // Empty unless a test sets it before make_updater.
  std::function<std::filesystem::path()> installer_path_;
  std::unique_ptr<UpdateState> state_;
  std::unique_ptr<Updater> updater_;
};

}  // namespace update_testing
