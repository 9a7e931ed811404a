/*
 * Tests the update check flow with the UpdaterTest fixture, which has a fake clock, a manifest
 * server driven by publish and manifest_answer, and a shell that records events. They cover how
 * the state file is read (a release is kept only if it is newer), written by replacement and
 * cleared quietly, how errors are encoded for the web view, and how check_for_update and check_now
 * behave across found, failed, withdrawn, unwritable-state and keyless cases. The last test builds
 * the program's configuration from the build settings.
 */
#include <sys/stat.h>

#include "commands/shell_language.h"
#include "ormavel/platform/files.h"
#include "updater_fixture.h"

namespace update_testing {
namespace {

using namespace std::chrono;

// Reads the whole file in binary, so line endings come back exactly as written.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates the parent folders first, so a case can write the state file wherever the fixture places
// it.
void write_text(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

using UpdateStateFile = UpdaterTest;

// Loading keeps latest_version only when it is newer than the installed version; build metadata
// ("+147") and pre-release text do not count as newer. The stored offset is converted to UTC:
// 12:15:30 at +02:00 reads back as 10:15:30Z. Loading never sets available or auto_install_at and
// never rewrites the file.
TEST_F(UpdateStateFile, PersistedReleaseIsKeptOnlyWhenNewer) {
  struct Case {
    std::string text;
    std::optional<std::string> latest;
  };
  const Case cases[] = {
      {R"({"latest_version":"1.0.3","first_seen_at":"2025-02-28T12:15:30+02:00"})", "1.0.3"},
      {R"({"latest_version":"1.0.2","first_seen_at":"2025-02-28T10:15:30Z"})", std::nullopt},
      {R"({"latest_version":"1.0.2+147","first_seen_at":"2025-02-28T10:15:30Z"})", std::nullopt},
      {R"({"latest_version":"1.1-beta","first_seen_at":"2025-02-28T10:15:30Z"})", std::nullopt},
      {"{damaged", std::nullopt},
  };
  for (const auto& c : cases) {
    write_text(state_file(), c.text);
    make_updater();
    const UpdateStatus status = state_->snapshot();
    EXPECT_EQ(status.latest_version, c.latest) << c.text;
    EXPECT_FALSE(status.available);
    EXPECT_FALSE(status.auto_install_at.has_value());
    if (c.latest) {
      ASSERT_TRUE(status.first_seen_at.has_value());
      EXPECT_EQ(format_utc_time(status.first_seen_at->time), "2025-02-28T10:15:30Z");
    } else {
      EXPECT_FALSE(status.first_seen_at.has_value());
    }
    EXPECT_EQ(read_text(state_file()), c.text) << "the file is left as it was";
  }
}

TEST_F(UpdateStateFile, WrittenAtomicallyAndClearedQuietly) {
  const auto path = dir_ / "fresh" / "Ormavel" / "update_state.json";
  // The "fresh" folders do not exist yet; persisting creates them.
  ASSERT_TRUE(persist_update_state(path, {"1.0.3", {sys_days(2025y / March / 1) + 10h}}));
  // A second name for the old file keeps the old content: the file was replaced, not rewritten.
  std::filesystem::create_hard_link(path, dir_ / "old-link");
  ASSERT_TRUE(persist_update_state(path, {"1.0.4", {sys_days(2025y / March / 2) + 10h}}));
  // The file is two-space-indented JSON with times in UTC ending in Z and no trailing line feed.
  EXPECT_EQ(read_text(path), "{\n  \"latest_version\": \"1.0.4\",\n  \"first_seen_at\": \"2025-03-02T10:00:00Z\"\n}");
  EXPECT_EQ(read_text(dir_ / "old-link"),
            "{\n  \"latest_version\": \"1.0.3\",\n  \"first_seen_at\": \"2025-03-01T10:00:00Z\"\n}");

  std::vector<std::string> lines;
  const DiagnosticSink sink = [&](std::string_view line) { lines.emplace_back(line); };
  // Clearing a file that is already gone is silent, so calling it twice logs nothing.
  clear_persisted_state(path, sink);
  clear_persisted_state(path, sink);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(lines.empty());
  // A folder at the path makes removal fail, and that is reported as exactly one diagnostic line.
  std::filesystem::create_directories(path);  // a folder where the file should be
  clear_persisted_state(path, sink);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("update: failed to clear persisted state: ")) << lines[0];
}

// ReleaseChanged and Connection become a JSON object with a code and a message, while Other is
// passed through as its plain text.
TEST(UpdateErrorText, ForTheWebView) {
  EXPECT_EQ(update_error_to_ui(UpdateError::release_changed()),
            R"({"code":"update_release_changed","message":"Release changed since update approval; check for updates again"})");
  EXPECT_EQ(update_error_to_ui(UpdateError::connection("Update check failed: \"x\"")),
            R"({"code":"connection_failed","message":"Update check failed: \"x\""})");
  EXPECT_EQ(update_error_to_ui(UpdateError::other("No release for platform \"p\"")), "No release for platform \"p\"");
}

using UpdateCheck = UpdaterTest;

// The first check sets first_seen to now and auto_install_at 24 hours later, sends one status
// event and persists the time. A repeat check keeps that time. A 503 clears availability but keeps
// first_seen in memory. Publishing again after the failure restarts the grace period at the new
// time.
TEST_F(UpdateCheck, NewerReleaseThenFailureThenNewerAgain) {
  const auto t1 = clock_.wall_now();
  auto found = updater_->check_for_update();
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_TRUE(found->available);
  EXPECT_EQ(found->latest_version, "1.0.3");
  EXPECT_EQ(found->first_seen_at->time, t1);
  EXPECT_EQ(found->auto_install_at->time, t1 + 24h);
  EXPECT_EQ(shell_.take_events(), std::vector<std::string>{encode_update_status(*found)});
  EXPECT_EQ(decode_persisted_state(read_text(state_file()))->first_seen_at.time, t1);

  // The same release found later keeps its first-seen time.
  clock_.advance(2h);
  EXPECT_EQ(updater_->check_for_update()->first_seen_at->time, t1);

  manifest_answer({503, {}, "busy"});
  clock_.advance(2h);
  const auto failed = updater_->check_for_update();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), UpdateError::other("Update check returned HTTP 503 Service Unavailable"));
  const UpdateStatus after_failure = state_->snapshot();
  EXPECT_FALSE(after_failure.available);
  EXPECT_FALSE(after_failure.latest_version.has_value());
  EXPECT_FALSE(after_failure.auto_install_at.has_value());
  EXPECT_EQ(after_failure.first_seen_at->time, t1) << "a failed check leaves the first-seen time";
  EXPECT_EQ(after_failure.error, "Update check returned HTTP 503 Service Unavailable");

  publish("1.0.3");
  clock_.advance(2h);
  const auto t2 = clock_.wall_now();
  const auto again = updater_->check_for_update();
  EXPECT_EQ(again->first_seen_at->time, t2) << "the grace period starts again";
  EXPECT_FALSE(again->error.has_value());
  EXPECT_EQ(decode_persisted_state(read_text(state_file()))->first_seen_at.time, t2);
}

// Publishing the installed version makes the status equal a fresh one that holds only
// current_version, and deletes the state file.
TEST_F(UpdateCheck, WithdrawnReleaseClearsTheStatusAndTheFile) {
  ASSERT_TRUE(updater_->check_for_update()->available);
  ASSERT_TRUE(std::filesystem::exists(state_file()));
  publish(kInstalled);
  const auto withdrawn = updater_->check_for_update();
  ASSERT_TRUE(withdrawn.has_value());
  UpdateStatus nothing;
  nothing.current_version = kInstalled;
  EXPECT_EQ(encode_update_status(*withdrawn), encode_update_status(nothing));
  EXPECT_FALSE(std::filesystem::exists(state_file()));
}

// An older release is not offered, and a "v"-prefixed version is reported exactly as published.
TEST_F(UpdateCheck, TheShippedVersionIsNotNewerThanThisBuild) {
  publish("1.0.2");
  EXPECT_FALSE(updater_->check_for_update()->available);
  publish("v1.0.3");
  EXPECT_EQ(updater_->check_for_update()->latest_version, "v1.0.3");
}

TEST_F(UpdateCheck, GoesOnWhenTheStateFileCannotBeWritten) {
  // A file named "config" stands where the state folder should be, so persisting fails. The check
  // still succeeds and logs one diagnostic.
  std::ofstream(dir_ / "config") << "a file where the folder should be";
  const auto found = updater_->check_for_update();
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->available);
  const auto lines = diagnostics();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("update: failed to persist state: ")) << lines[0];
}

// "dev" does not parse as a version, so check_now fails, and the same text is stored as the status
// error.
TEST_F(UpdateCheck, AnInstalledVersionThatIsNoVersionCannotBeCompared) {
  UpdateConfig config = state_->config();
  config.installed_version = "dev";
  UpdateState state(std::move(config));
  Updater updater({state, daemon_state_, start_at_login_, notifier_, shell_, clock_});
  EXPECT_EQ(updater.check_now().error(), "Cannot compare release version 1.0.3 with installed version dev");
  EXPECT_EQ(state.snapshot().error, "Cannot compare release version 1.0.3 with installed version dev");
}

TEST_F(UpdateCheck, WebCommands) {
  // A manifest that breaks off mid-read is a connection failure. check_now returns it as web-view
  // JSON, and status() stores the same string.
  manifest_answer({200, {}, "{", true, true});  // the answer breaks off
  const auto rejected = updater_->check_now();
  ASSERT_FALSE(rejected.has_value());
  EXPECT_TRUE(rejected.error().starts_with(R"({"code":"connection_failed","message":"Update manifest read failed: )"))
      << rejected.error();
  const auto status = ormavel::core::json::from_text<UpdateStatus>(*updater_->status());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->error, rejected.error());

  publish("1.0.3");
  const auto checked = updater_->check_now();
  ASSERT_TRUE(checked.has_value()) << checked.error();
  // On success, check_now returns the same text that status() gives afterwards.
  EXPECT_EQ(*checked, *updater_->status());
}

TEST_F(UpdateCheck, BuildWithoutKeyNeverOffersAnUpdate) {
  UpdateConfig config = state_->config();
  config.release.public_key_hex.reset();
  // Nothing listens there: the answer comes before any request.
  config.release_base_url = "https://127.0.0.1:1/releases";
  UpdateState state(std::move(config));
  Updater updater({state, daemon_state_, start_at_login_, notifier_, shell_, clock_});
  EXPECT_EQ(updater.check_now().error(), std::string(kUpdatesDisabledText));
  EXPECT_FALSE(state.snapshot().available);
  // With no verified release, install refuses with "No update available".
  EXPECT_EQ(updater.install().error(), "No update available");
}

}  // namespace
}  // namespace update_testing

namespace update_testing {
namespace {

// The config home points at a temporary folder and the base override is unset. That places the
// state file under the temporary folder and selects the built-in https base. The manifest client
// times out after 30 seconds and the download client after 600. An api url that does not parse
// fails with the same text that release_base_url gives.
TEST(ProgramUpdateConfig, FromTheBuild) {
  TestDir dir;
  ScopedEnv config_home("XDG_CONFIG_HOME", dir.path().string());
  ScopedEnv base("ORMAVEL_RELEASE_BASE_URL", std::nullopt);
  const auto config = program_update_config("https://api.ormavel.example/api/v1");
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(config->installed_version, "1.0.2+147");
  EXPECT_EQ(config->state_file, dir.path() / "Ormavel" / "update_state.json");
  EXPECT_EQ(config->release_base_url, config->release.builtin_base_url);
  EXPECT_TRUE(config->release_base_url.starts_with("https://"));
  EXPECT_EQ(config->release.scheme_tag.size(), 17u);
  EXPECT_EQ(config->download_client.timeout, std::chrono::seconds(600));
  EXPECT_EQ(config->manifest_client.timeout, std::chrono::seconds(30));
  EXPECT_EQ(program_update_config("::").error(), "Invalid server api_url ::: Bad scheme");
}

}  // namespace
}  // namespace update_testing
