// The command layer against the real daemon and the cloud simulator as processes:
// a user's road from sign-in to a restore, driven by the web view's command names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "../fake_daemon.h"
#include "ormavel/core/json/value.h"
#include "process_test_support.h"

namespace {

using namespace std::chrono_literals;
using process_test::TwoPrograms;
namespace json = ormavel::core::json;
namespace fs = std::filesystem;

// Fails the test if the command was unhandled or its reply is not JSON. An error outcome is parsed
// as "null", and a parse failure yields an empty Value, so callers can carry on.
json::Value parsed(const ormavel::ui::InvokeOutcome& outcome) {
  EXPECT_TRUE(outcome) << outcome.error();
  auto value = json::parse(outcome.value_or("null"));
  EXPECT_TRUE(value);
  return value.value_or(json::Value{});
}

// Returns the string under key, or empty when the key is missing or not a string; callers check
// for empty.
std::string text(const json::Value& object, std::string_view key) {
  const json::Value* found = object.find(key);
  return found && found->string() ? *found->string() : std::string();
}

class Commands {
 public:
  // The daemon's token as start-up reads it from the data folder.
  explicit Commands(const TwoPrograms& p) : harness_(p.base, ormavel::ui::make_daemon_client(), p.token) {}
  // Expects the command to be handled; an unhandled one becomes the error "not handled", so
  // callers deal with one level of outcome only.
  ormavel::ui::InvokeOutcome operator()(std::string_view name, std::string args = "{}") {
    auto outcome = harness_.invoke(name, std::move(args));
    EXPECT_TRUE(outcome) << name;
    return outcome.value_or(std::unexpected(std::string("not handled")));
  }

 private:
  ormavel::ui::testing::InvokeHarness harness_;
};

// The daemon runs a backup or restore on its own; the status shows when it ended.
bool wait_until_idle(Commands& invoke) {
  // Polls get_status every 20 ms for at most 90 seconds; a failed status reads as an empty string
  // through value_or and so counts as not idle.
  for (auto deadline = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < deadline;) {
    if (invoke("get_status").value_or("").find(R"("current_operation":null)") != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(UiCommandsThroughTheDaemon, SignInBackUpRestoreAndThePhrase) {
  const char* bus = TwoPrograms::session_bus();
  // The daemon needs a session bus for its secure store; without one the whole test is skipped.
  if (bus == nullptr) GTEST_SKIP() << "no session bus for the secure store";
  TwoPrograms p;
  p.start(bus, "ormavel.uicore");
  ASSERT_FALSE(p.base.empty());
  Commands invoke(p);

  EXPECT_NE(invoke("get_status")->find(R"("authenticated":false)"), std::string::npos);
  const json::Value started = parsed(invoke("start_auth"));
  // Approves the user code as a user would, before the poll can report approved.
  p.approve(text(started, "user_code"));
  const json::Value polled =
      parsed(invoke("poll_auth", R"({"deviceCode":")" + text(started, "device_code") + R"("})"));
  ASSERT_EQ(text(polled, "status"), "approved");
  // The poll reply must carry access_token as an explicit null rather than a token.
  EXPECT_TRUE(polled.find("access_token") && polled.find("access_token")->is_null());

  const fs::path documents = p.dir / "Documents";
  fs::create_directories(documents / "deep");
  // A 300 000-byte body plus a three-byte tail, so the checks after the restore catch truncation
  // or a lost end.
  const std::string letter(300'000, 'a');
  write_text(documents / "letter.txt", letter + "end");
  write_text(documents / "deep" / "note.md", "# note\n");
  const json::Value plan = parsed(invoke(
      "create_backup_set", R"({"data":{"name":"Documents","paths":[")" + documents.string() +
                               R"("],"exclude_patterns":[],"schedule_type":"manual","run_missed_schedule":false,)"
                               R"("retention_days":30}})"));
  const std::string plan_id = text(plan, "id");
  ASSERT_FALSE(plan_id.empty());
  // run_backup answers null at once while the daemon works in the background, hence the wait for
  // idle.
  EXPECT_EQ(invoke("run_backup", R"({"backupSetId":")" + plan_id + R"("})"), "null");
  ASSERT_TRUE(wait_until_idle(invoke));

  const json::Value snapshots = parsed(invoke("get_snapshots", R"({"backupSetId":")" + plan_id + R"("})"));
  ASSERT_TRUE(snapshots.array() && !snapshots.array()->empty());
  const std::string snapshot = text(snapshots.array()->front(), "id");
  const auto top = invoke("browse_snapshot", R"({"snapshotId":")" + snapshot + R"(","path":"/"})");
  ASSERT_TRUE(top);
  EXPECT_NE(top->find(R"("name":"Documents")"), std::string::npos) << *top;

  const fs::path target = p.dir / "restored";
  EXPECT_EQ(invoke("start_restore", R"({"request":{"snapshot_id":")" + snapshot +
                                        R"(","paths":["/Documents"],"target_path":")" + target.string() + R"("}})"),
            "null");
  ASSERT_TRUE(wait_until_idle(invoke));
  // The size is compared first so a mismatch prints small numbers; the full comparison then avoids
  // printing 300 000 characters.
  const std::string restored = read_text(target / "Documents" / "letter.txt");
  EXPECT_EQ(restored.size(), letter.size() + 3);
  EXPECT_TRUE(restored == letter + "end");
  EXPECT_EQ(read_text(target / "Documents" / "deep" / "note.md"), "# note\n");

  const json::Value words = parsed(invoke("export_recovery_phrase"));
  ASSERT_TRUE(words.array());
  // The export must give 24 words.
  ASSERT_EQ(words.array()->size(), 24u);
  std::string phrase;
  // Joins the words with single spaces, the form that import takes as its phrase string.
  for (const json::Value& w : *words.array()) phrase += (phrase.empty() ? "" : " ") + *w.string();
  // Feeding the exported phrase back must give a non-empty key id string.
  const json::Value key_id = parsed(invoke("import_recovery_phrase", R"({"phrase":")" + phrase + R"("})"));
  EXPECT_TRUE(key_id.string() && !key_id.string()->empty());

  // After logout the status must report signed out again.
  EXPECT_EQ(invoke("logout"), "null");
  EXPECT_NE(invoke("get_status")->find(R"("authenticated":false)"), std::string::npos);
}

}  // namespace
