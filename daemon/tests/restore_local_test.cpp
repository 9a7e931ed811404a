/*
 * Tests the local restore: select_local_restore_entries turns requested paths under a restore
 * point's "data" folder into a LocalRestoreSelection of files with destinations, and
 * local_restore_task copies them into a target while the state holds a "restore" operation. The
 * fixture builds a small tree with one read-only file and one old write time, signs in, and
 * records every Status change of the current operation so tests can check progress. The run helper
 * claims the operation slot, runs the task on the test's thread, and then checks that the slot is
 * free again and that two activities were written, the start and the outcome. The tests cover how
 * nested selections fold together, copies that match in content, time and write bits, refusal of
 * symbolic links, failures and cancel.
 */
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "restore/local_restore.h"
#include "file_probe.h"
#include "state_test_support.h"

namespace ormavel::daemon::restore {
namespace {

namespace fs = std::filesystem;
using state::testing::StateFixture;

// A restore point's "data" folder, a signed-in state holding the operation
// slot, and a target folder.
class LocalRestoreTest : public testing::Test {
 protected:
  void SetUp() override {
    // The sizes 5, 5, 7 and 3000 bytes add up to the 3017 bytes that the progress test expects
    // once every file is copied.
    write_file(data_ / "Documents" / "a.txt", "alpha");
    write_file(data_ / "Documents" / "b.txt", "bravo");
    write_file(data_ / "Documents" / "sub" / "c.txt", "charlie");
    write_file(data_ / "Pictures" / "p.jpg", std::string(3000, 'p'));
    ::chmod((data_ / "Documents" / "sub" / "c.txt").c_str(), 0444);
    // a.txt is dated 1000 hours back, so a copy that kept only its fresh write time would not
    // match in expect_copied.
    fs::last_write_time(data_ / "Documents" / "a.txt", fs::file_time_type::clock::now() - std::chrono::hours(1000));
    fs::create_directories(target_);
    // The state is built only after the tree exists, and it lives in an optional so that it can be
    // made here rather than at member construction.
    state_.emplace(fx_.state());
    state::testing::sign_in(*state_, state::testing::user_profile());
    state_->subscribe_changes([this](state::StateChange change) {
      // Only Status changes carry progress, and the lock is taken because the task may announce
      // changes from threads other than the test's.
      if (change != state::StateChange::Status) return;
      std::lock_guard lock(mutex_);
      // Nothing is recorded once the operation has ended, because current_operation then holds no
      // value.
      if (auto status = state_->current_operation()) statuses_.push_back(*status);
    });
  }

  LocalRestoreSelection select(std::vector<std::string> paths, const fs::path& target) {
    auto selection = select_local_restore_entries(data_, paths, target);
    // EXPECT rather than ASSERT, since the helper returns a value; on an error it returns an empty
    // selection so that the test goes on and fails at later checks.
    EXPECT_TRUE(selection) << selection.error();
    return selection.value_or(LocalRestoreSelection{});
  }

  // Runs the task as the request does after the gate; the outcome's activity.
  state::ActivityRecord run(const LocalRestoreSelection& selection, const fs::path& target, bool cancel = false) {
    // Only one operation can hold the slot, so this succeeds only if every earlier run freed it.
    EXPECT_TRUE(state_->begin_operation({"restore"}));
    // The cancel flag is set before the task starts, so the task sees it at its first check.
    if (cancel) state_->fields().cancel_requested = true;
    // The timestamp goes into the started and ended messages, and "Docs" becomes the outcome's
    // backup_set_name.
    local_restore_task(*state_, "2026-01-02T03:04:05Z", data_, target, selection, "Docs");
    EXPECT_FALSE(state_->current_operation());
    // Records come newest first: at(0) is the outcome and at(1) is the start.
    const auto records = state_->newest_activities(2);
    EXPECT_EQ(records.size(), 2u);
    EXPECT_EQ(records.at(1).activity_type, "restore_started");
    EXPECT_EQ(records.at(1).message, "Restore started from the restore point of 2026-01-02T03:04:05Z");
    EXPECT_TRUE(records.at(0).params);
    return records.at(0);
  }

  void expect_copied(const fs::path& from, const fs::path& to) {
    EXPECT_EQ(read_text(to), read_text(from)) << to;
    // Write times are compared in whole seconds only.
    EXPECT_EQ(stat_of(to).st_mtim.tv_sec, stat_of(from).st_mtim.tv_sec) << to;
    // Only whether any write bit is set is compared, not the full mode; for c.txt at 0444 both
    // sides give 0.
    EXPECT_EQ(stat_of(to).st_mode & 0222 ? 1 : 0, stat_of(from).st_mode & 0222 ? 1 : 0) << to;
  }

  // Detached tasks of the state may still announce changes to the subscriber.
  void TearDown() override { state_->wait_for_background_tasks(); }

  // Declared before the state, so the subscriber's members outlive it.
  std::mutex mutex_;
  std::vector<state::OperationStatus> statuses_;
  StateFixture fx_;
  // data_ and target_ use fx_.tmp in their initialisers, so they rely on fx_ being declared before
  // them.
  fs::path data_ = fx_.tmp.path() / "point" / "data";
  fs::path target_ = fx_.tmp.path() / "target";
  // Declared last, so the state is destroyed before the fixture and its temporary folder.
  std::optional<state::AppState> state_;
};

std::vector<std::string> displays(const LocalRestoreSelection& s) {
  std::vector<std::string> out;
  for (const auto& f : s.files) out.push_back(f.display_path);
  // Sorted, so the checks do not depend on the order in which the selection lists files.
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(LocalRestoreTest, SelectionFoldsNestedPathsAndTheTargetsName) {
  // A file together with its own folder still yields each file once.
  EXPECT_EQ(displays(select({"Documents/a.txt", "Documents"}, target_)),
            (std::vector<std::string>{"Documents/a.txt", "Documents/b.txt", "Documents/sub/c.txt"}));
  // "." selects the whole data folder.
  EXPECT_EQ(displays(select({"."}, target_)),
            (std::vector<std::string>{"Documents/a.txt", "Documents/b.txt", "Documents/sub/c.txt", "Pictures/p.jpg"}));

  const fs::path named = fx_.tmp.path() / "Documents";
  // The target's last name "Documents" matches the first name of every selected path, so that name
  // is dropped: a.txt lands at named/a.txt rather than at named/Documents/a.txt.
  const auto folded = select({"Documents/a.txt", "Documents/b.txt"}, named);
  ASSERT_EQ(folded.files.size(), 2u);
  EXPECT_EQ(folded.files[0].destination, named / "a.txt");
  EXPECT_EQ(folded.files[1].destination, named / "b.txt");
  // 5 is the length of "alpha".
  EXPECT_EQ(folded.files[0].size, 5u);

  struct Refusal {
    std::vector<std::string> paths;
    std::string error;
  };
  // Refusals cover an absolute path, a ".." that leaves the folder, a ".." that climbs above the
  // start, and a missing path; the missing path's message joins its names with a backslash.
  for (const auto& r : {Refusal{{"/"}, "Invalid restore path"}, Refusal{{"Documents", "../x"}, "Invalid restore path"},
                        Refusal{{"a/../.."}, "Invalid restore path"},
                        Refusal{{"Missing/x.txt"}, "Selected path does not exist in the snapshot: Missing\\x.txt"}}) {
    auto selection = select_local_restore_entries(data_, r.paths, target_);
    ASSERT_FALSE(selection) << r.paths[0];
    EXPECT_EQ(selection.error(), r.error);
  }
}

TEST_F(LocalRestoreTest, RestoresEqualCopiesWithProgressAndReplacesOldFiles) {
  // A stale file in the target, which the restore must replace.
  write_file(target_ / "Documents" / "a.txt", "old");
  const auto outcome = run(select({"."}, target_), target_);
  EXPECT_EQ(outcome.activity_type, "restore_completed");
  // The count of copied files is carried as a string parameter.
  EXPECT_EQ(outcome.params->at("files"), "4");
  EXPECT_EQ(outcome.backup_set_name, "Docs");
  for (const char* path : {"Documents/a.txt", "Documents/b.txt", "Documents/sub/c.txt", "Pictures/p.jpg"}) {
    expect_copied(data_ / path, target_ / path);
  }
  std::lock_guard lock(mutex_);
  ASSERT_EQ(statuses_.size(), 5u);  // the gate's record and one per file
  EXPECT_EQ(statuses_.back().progress, 100.0f);
  EXPECT_EQ(statuses_.back().files_processed, 4u);
  // 5 + 5 + 7 + 3000 = 3017 bytes.
  EXPECT_EQ(statuses_.back().bytes_processed, 5u + 5u + 7u + 3000u);
}

TEST_F(LocalRestoreTest, LinksInTheSourceOrTheTargetAreNeverFollowed) {
  const fs::path outside = fx_.tmp.path() / "outside";
  write_file(outside / "secret", "secret");
  // A link in the snapshot's data that points outside the restore point.
  fs::create_symlink(outside / "secret", data_ / "Documents" / "link");
  const auto with_link = select({"Documents"}, target_);
  EXPECT_EQ(displays(with_link).size(), 4u);  // listed as a file, never walked into
  auto outcome = run(with_link, target_);
  // Copying the link fails the whole restore, and nothing is left at its destination.
  EXPECT_EQ(outcome.activity_type, "restore_failed");
  EXPECT_FALSE(fs::exists(target_ / "Documents" / "link"));
  // Removed so that the next selection no longer contains the link.
  fs::remove(data_ / "Documents" / "link");

  // A folder of the target that is a link to the outside.
  fs::remove_all(target_);
  fs::create_directories(target_);
  // The target's own Documents folder is now a link to the outside folder.
  fs::create_symlink(outside, target_ / "Documents");
  outcome = run(select({"Documents"}, target_), target_);
  EXPECT_EQ(outcome.activity_type, "restore_failed");
  ASSERT_TRUE(outcome.params);
  // The restore is refused before any write, so the outside folder still holds only its one file,
  // unchanged.
  EXPECT_EQ(outcome.params->at("error"), "Restore destination contains a reparse point");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  EXPECT_EQ(read_text(outside / "secret"), "secret");
}

TEST_F(LocalRestoreTest, FailuresAndCancelEndTheRunAndFreeTheSlot) {
  // A read-only file at a destination is not replaced.
  write_file(target_ / "Documents" / "a.txt", "kept");
  ::chmod((target_ / "Documents" / "a.txt").c_str(), 0444);
  auto outcome = run(select({"Documents/a.txt"}, target_), target_);
  EXPECT_EQ(outcome.activity_type, "restore_failed");
  // The message is the destination path followed by the system's text and the error number 13.
  EXPECT_EQ(outcome.params->at("error"),
            (target_ / "Documents" / "a.txt").string() + ": Permission denied (os error 13)");
  EXPECT_EQ(read_text(target_ / "Documents" / "a.txt"), "kept");

  // A restore cancelled before it starts ends with restore_cancelled.
  outcome = run(select({"Pictures"}, target_), target_, true);
  EXPECT_EQ(outcome.activity_type, "restore_cancelled");
  EXPECT_EQ(outcome.message, "Restore cancelled from the restore point of 2026-01-02T03:04:05Z");
  EXPECT_TRUE(fs::is_directory(target_ / "Pictures"));  // folders come before the first file
  EXPECT_FALSE(fs::exists(target_ / "Pictures" / "p.jpg"));
  // No temporary file whose name starts with ".tmp" is left anywhere in the target.
  for (const auto& e : fs::recursive_directory_iterator(target_)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".tmp")) << e.path();
  }
}

}  // namespace
}  // namespace ormavel::daemon::restore
