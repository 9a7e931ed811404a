/*
 * Tests the updater's install step against the fixture's release server, fake daemon and fake
 * shell. It covers a successful install, a table of failing installs, and how a failed daemon
 * resume is appended to an error text. An install needs a release approved by an earlier check,
 * which `offer` performs. The success test waits for the installer script, which writes its
 * arguments to a file, and then inspects the private copy left in the temp directory. The failure
 * table rebuilds the fixture for each row, applies one arrangement, and checks the error text, the
 * prepare and resume requests, the recorded status, and that no installer file or run is left.
 */
#include <sys/stat.h>

#include "commands/daemon_state.h"
#include "updater_fixture.h"

namespace update_testing {
namespace {

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string because
// nothing is read.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Adds to the shared fixture a step that approves a release, and counters of the daemon's prepare
// and resume requests.
class UpdateInstall : public UpdaterTest {
 public:
  // Finds the release, so an install has something approved.
  void offer() {
    const auto found = updater_->check_for_update();
    // The error's message is used only when the check itself failed; a check that succeeded but
    // found nothing reports "not available".
    ASSERT_TRUE(found.has_value() && found->available) << (found ? "not available" : found.error().message());
    // Drops the status events the check emitted, so a test sees only the events of the install
    // itself.
    shell_.take_events();
  }
  // Counts cover the daemon's whole request log, so a test that needs the requests of one step
  // subtracts an earlier reading.
  std::size_t prepares() const { return daemon_.count("/api/update/prepare"); }
  std::size_t resumes() const { return daemon_.count("/api/update/resume"); }
};

TEST_F(UpdateInstall, StartsTheCheckedInstallerAfterTheDaemonPrepared) {
  offer();
  const auto installed = updater_->install();
  ASSERT_TRUE(installed.has_value()) << installed.error();
  // The success value is the JSON text `null`, not an empty string.
  EXPECT_EQ(*installed, "null");

  int status = 0;
  // Waits for any child process, here the installer script, so its argument file is complete
  // before it is read.
  ASSERT_GT(::waitpid(-1, &status, 0), 0);  // the script has run
  EXPECT_EQ(read_text(dir_ / "installer-args"), "/S\n/R\n");
  // Exactly one exit request, with code 0, goes to the shell after the installer starts.
  EXPECT_EQ(shell_.exits, std::vector<int>{0});
  EXPECT_EQ(prepares(), 1u);
  EXPECT_EQ(resumes(), 0u);
  // The log is searched for the prepare request alone, which must be a POST carrying the UI token;
  // other daemon requests are not checked here.
  for (const auto& request : daemon_.requests()) {
    if (request.target == "/api/update/prepare") {
      EXPECT_EQ(request.method, "POST");
      EXPECT_EQ(request.header("x-ormavel-ui-token"), "secret-token");
    }
  }
  // The token belongs to the daemon, so no request to the release server may carry that header.
  for (const auto& request : release_server_.requests()) EXPECT_FALSE(request.has_header("x-ormavel-ui-token"));

  const auto events = shell_.take_events();
  ASSERT_EQ(events.size(), 1u);
  // The single event is a status JSON with installing set and error null; only that substring is
  // matched, so other keys may vary.
  EXPECT_NE(events[0].find(R"("installing":true,"error":null)"), std::string::npos) << events[0];
  EXPECT_TRUE(state_->snapshot().installing);

  // The installer stays for itself to run from: a new private executable with a random name.
  const auto files = temp_files();
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files[0].filename().string();
  EXPECT_TRUE(name.starts_with("ormavel-update-")) << name;
  // The name has 32 characters after the prefix, each a lowercase hex digit, checked from offset
  // 15, which is the prefix's length.
  EXPECT_EQ(name.size(), std::string("ormavel-update-").size() + 32);
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 15), std::string::npos) << name;
  struct stat info{};
  ASSERT_EQ(::stat(files[0].c_str(), &info), 0);
  // With the setuid, setgid and sticky bits included in the mask, 0700 means only the owner may
  // read, write and execute the file.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_EQ(read_text(files[0]), installer_);
  // Two calls give two different names, so the name is drawn anew on each call.
  EXPECT_NE(installer_temp_path(), installer_temp_path());

  // A second install while the first is still marked installing is refused before any daemon
  // request or status event.
  const auto second = updater_->install();
  EXPECT_EQ(second.error(), "Update is already being installed");
  EXPECT_TRUE(shell_.take_events().empty());
  EXPECT_EQ(prepares(), 1u);
}

// Each row is one way an install fails. Every row must leave no temp file, no argument file and no
// exit request. Rows that change the state must leave it not installing, with the error recorded.
TEST_F(UpdateInstall, EveryFailureIsRecordedAndLeavesNoInstallerBehind) {
  // The texts the updater builds from these two daemon answers, compared verbatim in the busy and
  // sign-in rows.
  const std::string busy = error_from_response(409, R"({"code":"operation_busy"})");
  const std::string pending = error_from_response(409, "");
  // A file that exists before the name-taken row points the installer path at it; it must come
  // through unchanged.
  const std::string existing = (dir_ / "taken").string();
  // The defaults describe a failure found before the daemon is contacted: no prepare, no resume,
  // two status events, and the text compared whole.
  struct Row {
    std::string name;
    std::function<void(UpdateInstall&)> arrange;
    std::string text;             // the returned text, or its beginning when `prefix`
    bool prefix = false;
    bool postponed = false;       // `error` gets the postponement notice in front
    std::size_t prepared = 0;     // prepare requests sent
    std::size_t resumed = 0;      // resume requests sent
    // Status events emitted; the rows refused up front expect none.
    std::size_t events = 2;
  };
  const std::vector<Row> rows = {
      {"already installing", [](UpdateInstall& t) { t.state_->modify([](UpdateStatus& s) { s.installing = true; }); },
       "Update is already being installed", false, false, 0, 0, 0},
      {"nothing available",
       [](UpdateInstall& t) {
         // With the installed version published, the check finds nothing newer, so the install has
         // nothing available.
         t.publish(kInstalled);
         (void)t.updater_->check_for_update();
         t.shell_.take_events();
       },
       "No update available", false, false, 0, 0, 0},
      {"no approved version", [](UpdateInstall& t) { t.state_->modify([](UpdateStatus& s) { s.latest_version.reset(); }); },
       "No authenticated update selected"},
      {"manifest gone", [](UpdateInstall& t) { t.manifest_answer({404, {}, ""}); },
       "Update check returned HTTP 404 Not Found"},
      {"release changed", [](UpdateInstall& t) { t.publish("1.0.4"); },
       R"({"code":"update_release_changed","message":"Release changed since update approval; check for updates again"})"},
      {"not newer",
       [](UpdateInstall& t) {
         // The server offers the installed version and the approval is set to match it, so the
         // release is unchanged and the version comparison is what refuses it.
         t.publish(kInstalled);
         t.state_->modify([](UpdateStatus& s) { s.latest_version = kInstalled; });
       },
       "Update must be newer than the installed version"},
      {"installer not found", [](UpdateInstall& t) { t.installer_answer({404, {}, "missing"}); },
       "Installer download returned HTTP 404 Not Found"},
      {"installer unreachable",
       [](UpdateInstall& t) {
         // A port with no listener makes the download connection fail; only the prefix is compared
         // because the system's error text follows it.
         t.publish("1.0.3", "https://127.0.0.1:" + std::to_string(test_http::closed_port()) + "/i.exe");
       },
       R"({"code":"connection_failed","message":"Installer download failed: )", true},
      {"name taken",
       [existing](UpdateInstall& t) {
         // The file exists before the updater creates its installer there, so creation fails with
         // EEXIST.
         std::ofstream(existing) << "keep";
         // A new updater is needed to pick up the fixed path, and it needs a fresh check to
         // approve the release again.
         t.installer_path_ = [existing] { return std::filesystem::path(existing); };
         t.make_updater();
         t.offer();
       },
       "Create installer failed: File exists (os error 17)"},
      {"one byte too many", [](UpdateInstall& t) { t.installer_answer({200, {}, t.installer_ + "x"}); },
       "Installer download exceeds authenticated size"},
      {"one byte too few",
       [](UpdateInstall& t) { t.installer_answer({200, {}, t.installer_.substr(0, t.installer_.size() - 1)}); },
       "Installer does not match authenticated release hash and size"},
      {"other content",
       [](UpdateInstall& t) {
         // The copy has the signed size but a different last byte, so only the hash can reject it.
         std::string other = t.installer_;
         other.back() = '#';
         t.installer_answer({200, {}, other});
       },
       "Installer does not match authenticated release hash and size"},
      {"download breaks off", [](UpdateInstall& t) { t.installer_answer({200, {}, "#!/bin", true, true}); },
       R"({"code":"connection_failed","message":"Installer download read failed: )", true},
      {"backup running",
       [](UpdateInstall& t) {
         // A 409 with a busy code from prepare makes the updater ask the daemon to resume, and the
         // recorded error carries the postponement notice.
         t.daemon_.prepare({409, R"({"code":"operation_busy"})"});
       },
       busy, false, true, 1, 1},
      {"sign-in pending",
       [](UpdateInstall& t) {
         t.daemon_.prepare({409});
       },
       pending, false, true, 1, 1},
      {"prepare and resume both fail",
       [](UpdateInstall& t) {
         // Both answers are cut off after the head, so neither outcome is known; each is reported
         // as request_uncertain, and the two are joined by the resume sentence.
         t.daemon_.prepare({.status = 200, .body = "x", .cut_after_head = true});
         t.daemon_.resume({.status = 200, .body = "x", .cut_after_head = true});
       },
       R"({"code":"request_uncertain"}. The background service could not be resumed: {"code":"request_uncertain"})",
       false, true, 1, 1},
      {"installer changed between the checks",
       [](UpdateInstall& t) {
         // While the prepare request is served, the downloaded temp file grows by four bytes. The
         // re-check after prepare then finds a size beyond the signed one, and the daemon is
         // resumed.
         t.daemon_.prepare({.status = 204, .on_request = [&t] {
                              for (const auto& file : t.temp_files()) std::ofstream(file, std::ios::app) << "more";
                            }});
       },
       "Installer size exceeds signed release size", false, false, 1, 1},
      {"installer cannot start",
       [](UpdateInstall& t) {
         // Republishing after swapping the installer keeps the hash and size matching, so the file
         // passes every check and fails only when it is executed.
         t.set_installer("not a program\n");
         t.publish("1.0.3");
       },
       "Failed to launch installer: Exec format error (os error 8)", false, false, 1, 1},
  };
  // Each row rebuilds the whole setting: default daemon answers and installer path, the script,
  // release 1.0.3, a fresh updater and an approved release.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    daemon_.defaults();
    installer_path_ = nullptr;
    set_installer(installer_script());
    publish("1.0.3");
    make_updater();
    offer();
    // The counts are read before the arrangement because earlier rows have already sent requests
    // to the same daemon.
    const std::size_t prepared_before = prepares();
    const std::size_t resumed_before = resumes();
    // Removes any argument file left by an earlier run, so its absence later proves nothing ran in
    // this row.
    std::filesystem::remove(dir_ / "installer-args");

    row.arrange(*this);
    const auto result = updater_->run_update_install();
    ASSERT_FALSE(result.has_value());
    if (row.prefix) {
      EXPECT_TRUE(result.error().starts_with(row.text)) << result.error();
    } else {
      EXPECT_EQ(result.error(), row.text);
    }
    EXPECT_EQ(prepares() - prepared_before, row.prepared);
    EXPECT_EQ(resumes() - resumed_before, row.resumed);
    // Every failure path must delete the temp installer, including the paths that fail after
    // prepare.
    EXPECT_TRUE(temp_files().empty()) << "no installer is left behind";
    EXPECT_FALSE(std::filesystem::exists(dir_ / "installer-args")) << "nothing was started";
    EXPECT_TRUE(shell_.exits.empty());

    const auto events = shell_.take_events();
    EXPECT_EQ(events.size(), row.events);
    // A row refused up front changes no status, so there is nothing more to compare.
    if (row.events == 0) continue;
    const UpdateStatus status = state_->snapshot();
    EXPECT_FALSE(status.installing);
    // For postponed rows, the recorded error is the notice followed by the returned text; for all
    // other rows the two are equal.
    const std::string recorded = row.postponed ? std::string(kPostponedPrefix) + result.error() : result.error();
    EXPECT_EQ(status.error, recorded);
    // The last event must be exactly the encoded snapshot, so the emitted status and the stored
    // status agree.
    EXPECT_EQ(events.back(), encode_update_status(status));
  }
  // Checked after all rows: the name-taken row must not have truncated or written the existing
  // file.
  EXPECT_EQ(read_text(existing), "keep") << "an existing file is never opened";
}

// A resume that succeeds returns the text unchanged; a failed resume appends a sentence carrying
// the resume error.
TEST_F(UpdateInstall, ResumeFoldsItsFailureIntoTheText) {
  EXPECT_EQ(resume_daemon_after_update(R"({"code":"x"})", daemon_state_), R"({"code":"x"})");
  // This daemon state points at a closed port, and its candidates are limited to that one base, so
  // no other address is tried.
  DaemonState gone("http://127.0.0.1:" + std::to_string(test_http::closed_port()), "secret-token");
  gone.candidates = [](std::string_view base) { return std::vector<std::string>{std::string(base)}; };
  EXPECT_EQ(resume_daemon_after_update("Failed", gone),
            R"(Failed. The background service could not be resumed: {"code":"connection_failed"})");
}

}  // namespace
}  // namespace update_testing
