/*
 * Tests moving the shared state between subscriber profiles. It covers switch_subscriber_profile
 * under a held transition lock, adoption of a pending legacy master key, the refusals of
 * activate_subscriber_profile, a successful activation, and the rollback when writing the
 * activation's files fails. TwoProfiles prepares a data directory in which profile A is active
 * with one plan and tokens, profile B has tokens and a master key but no plan file, and a third
 * entry has no subscriber binding. expect_profile_a_in_memory is the shared check that a failed
 * activation left A's in-memory state exactly as before.
 */
#include "log_capture.h"
#include "ormavel/core/encoding.h"
#include "state_test_support.h"

namespace ormavel::daemon::state::testing {
namespace {

// Directory keys of the two bound profiles, as the store derives them from type and id.
const std::string kA = store::profile_dir_name("user", "a");
const std::string kB = store::profile_dir_name("user", "b");

// A 32-byte key with every byte set to byte, so keys are told apart by that one value; key_of(2),
// for example, is 32 twos.
MasterKey key_of(std::uint8_t byte) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(byte);
  return MasterKey(bytes);
}

// Registry with A active (device dev-a, cursor 1), B stored (dev-b, cursor 9), and an entry
// "nobind" whose subscriber id is empty.
std::string profiles_json() {
  return R"({"active":")" + kA + R"(","profiles":{")" + kA +
         R"(":{"device_id":"dev-a","subscriber_type":"user","subscriber_id":"a","policy_cursor":1},")" + kB +
         R"(":{"device_id":"dev-b","subscriber_type":"user","subscriber_id":"b","policy_cursor":9},"nobind":{"subscriber_type":"user","subscriber_id":""}}})";
}

// Profile A active with a plan and tokens; profile B stored with its own.
struct TwoProfiles : StateFixture {
  // Built by setup in the initializer list, after the base fixture has created the data directory.
  AppState state;
  explicit TwoProfiles(store::StoreFileWriter writer = {}) : state(setup(std::move(writer))) {}
  AppState setup(store::StoreFileWriter writer) {
    // Stored before the state is created, since options() only passes a writer on when one is set.
    write_store_file = std::move(writer);
    write_file(data() / "profiles.json", profiles_json());
    write_file(profile(kA) / "backup_sets.json",
               R"({"backup_sets":[{"id":"pa","name":"A","paths":[],"exclude_patterns":[],"schedule_type":"manual","retention_days":1,"status":"idle","total_size":0,"file_count":0}]})");
    EXPECT_TRUE(secure->store_subscriber_tokens(kA, "acc-a", "ref-a"));
    EXPECT_TRUE(secure->store_subscriber_tokens(kB, "acc-b", "ref-b"));
    // Only B gets a stored master key; A has none, so A's cached key stays empty.
    EXPECT_TRUE(secure->store_subscriber_cmk(kB, key_of(2).bytes()));
    auto s = StateFixture::state();
    // Set so the tests can see a profile change reset them.
    s.fields().verified = true;
    s.fields().binding_checked = true;
    return s;
  }
};

TEST(StateProfiles, SwitchLoadsOrRefuses) {
  TwoProfiles fx;
  auto& s = fx.state;
  ChangeRecorder changes(s);
  {
    auto guard = s.lock_transitions();
    // An empty subscriber type is refused with a false value rather than an error. Switching to
    // the already active A succeeds without announcing anything.
    EXPECT_EQ(s.switch_subscriber_profile("", "b"), false);
    EXPECT_EQ(s.switch_subscriber_profile("user", "a"), true);
    EXPECT_TRUE(changes.take().empty());

    s.fields().current_operation.set(OperationStatus{.operation_type = "backup"});
    LogCapture log;
    // A running operation blocks the switch and requests its cancellation instead.
    EXPECT_EQ(s.switch_subscriber_profile("user", "b"), false);
    EXPECT_TRUE(s.fields().cancel_requested);
    EXPECT_TRUE(changes.take().empty());  // sent once the transition lock is released
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Refusing to switch subscriber profiles while an operation is active"});
    s.fields().current_operation.set(std::nullopt);

    write_file(fx.profile(kB) / "backup_sets.json", "{");
    // A damaged plan file for B fails with a parse error and leaves A active with its one plan.
    auto damaged = s.switch_subscriber_profile("user", "b");
    ASSERT_FALSE(damaged);
    EXPECT_TRUE(damaged.error().is<StateError::Parse>());
    EXPECT_EQ(s.active_profile_dir(), kA);
    EXPECT_EQ(s.fields().backup_sets.get().size(), 1u);

    fs::remove(fx.profile(kB) / "backup_sets.json");
    // With no plan file, B loads with an empty plan list.
    ASSERT_EQ(s.switch_subscriber_profile("user", "b"), true);
  }
  EXPECT_EQ(s.active_profile_dir(), kB);
  EXPECT_TRUE(s.fields().backup_sets.get().empty());
  // The switch also caches B's stored key and clears binding_checked.
  EXPECT_EQ(s.cached_master_key(), key_of(2));
  EXPECT_FALSE(s.fields().binding_checked);
  // Nothing was announced while the lock was held; releasing it delivers all four changes.
  EXPECT_EQ(changes.take(), (std::vector{StateChange::Status, StateChange::BackupSets, StateChange::Activities,
                                         StateChange::Status}));
}

TEST(StateProfiles, PendingLegacyKeyBecomesTheProfilesKey) {
  StateFixture fx;
  // Legacy credentials without a profile registry, plus a key stored under the unprofiled entry,
  // leave the state with a pending migration.
  write_file(fx.data() / "credentials.json", R"({"user_id":"a"})");
  ASSERT_TRUE(fx.secure->store_cmk(key_of(7).bytes()));
  auto s = fx.state();
  ASSERT_TRUE(s.fields().legacy_migration_pending);
  auto guard = s.lock_transitions();
  ASSERT_EQ(s.switch_subscriber_profile("user", "a"), true);
  EXPECT_FALSE(s.fields().legacy_migration_pending);
  EXPECT_EQ(s.cached_master_key(), key_of(7));
  // The adopted key is now also stored under A's own entry, and the pending flag is cleared.
  EXPECT_EQ(fx.secure->load_subscriber_cmk(kA).value(), std::vector<std::uint8_t>(32, 7));
}

TEST(StateProfiles, ActivationRefusals) {
  struct Case {
    const char* name;
    std::string name_space;
    bool update;
    std::string message;
  };
  // An unknown key, an entry without a binding and an installing update are each refused; an
  // installing update reports the same text as a busy gate.
  const std::vector<Case> cases = {
      {"unknown", "nope", false, "Unknown subscriber profile"},
      {"no binding", "nobind", false, "Profile has no subscriber binding"},
      {"update installing", kB, true, "Another operation is already running"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TwoProfiles fx;
    fx.state.fields().update_installing = c.update;
    // Snapshot of the data directory; a refusal must leave every file as it was.
    auto before = tree(fx.data());
    auto result = fx.state.activate_subscriber_profile(c.name_space);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(fx.state.active_profile_dir(), kA);
    EXPECT_EQ(tree(fx.data()), before);
  }
  TwoProfiles fx;
  // Removing B's tokens from secure storage turns it into a profile that needs pairing again.
  ASSERT_TRUE(fx.secure->delete_subscriber_tokens(kB));
  EXPECT_EQ(fx.state.activate_subscriber_profile(kB).error().message(),
            "Profile is no longer signed in; pair it again");
}

TEST(StateProfiles, ActivationInstallsTheProfile) {
  TwoProfiles fx;
  auto& s = fx.state;
  ChangeRecorder changes(s);
  // Activating B loads its tokens, device id and cursor, and marks it the token profile. It also
  // resets verification and records B as active in profiles.json.
  ASSERT_TRUE(s.activate_subscriber_profile(kB));
  EXPECT_EQ(s.active_profile_dir(), kB);
  EXPECT_EQ(s.fields().access_token_cell->get(), "acc-b");
  EXPECT_EQ(s.fields().device_id.get(), "dev-b");
  EXPECT_EQ(s.fields().policy_cursor.get(), 9u);
  EXPECT_EQ(s.token_profile(), kB);
  EXPECT_FALSE(s.fields().verified);
  EXPECT_EQ(store::load_profiles(fx.config)->active, kB);
  // The profile's data is swapped in first (plans, activities, status), and the account change
  // follows.
  EXPECT_EQ(changes.take(), (std::vector{StateChange::BackupSets, StateChange::Activities, StateChange::Status,
                                         StateChange::Account, StateChange::Status}));
  ASSERT_TRUE(s.activate_subscriber_profile(kB));
  // Activating the already active profile announces only the account and status changes.
  EXPECT_EQ(changes.take(), (std::vector{StateChange::Account, StateChange::Status}));
}

// What a failed activation of B must leave in memory: A as it was.
void expect_profile_a_in_memory(const AppState& s, const std::vector<BackupSetData>& plans_before) {
  EXPECT_EQ(s.active_profile_dir(), kA);
  EXPECT_EQ(s.fields().backup_sets.get(), plans_before);
  EXPECT_EQ(s.fields().access_token_cell->get(), "acc-a");
  EXPECT_EQ(s.fields().refresh_token_cell->get(), "ref-a");
  EXPECT_EQ(s.fields().device_id.get(), "dev-a");
  EXPECT_EQ(s.fields().policy_cursor.get(), 1u);
  EXPECT_EQ(s.token_profile(), kA);
  // A has no stored master key, so none may be cached after the rollback.
  EXPECT_FALSE(s.cached_master_key());
  EXPECT_TRUE(s.fields().verified);
  EXPECT_TRUE(s.fields().binding_checked);
}

TEST(StateProfiles, ActivationRollsBackWhenCredentialsCannotBeWritten) {
  TwoProfiles fx;
  auto& s = fx.state;
  // A directory at the credentials path makes the credentials write fail after the profiles file
  // was written.
  fs::create_directories(fx.data() / "credentials.json");
  const std::string profiles_before = read_file(fx.data() / "profiles.json");
  const auto plans_before = s.fields().backup_sets.get();
  ChangeRecorder changes(s);
  auto result = s.activate_subscriber_profile(kB);
  ASSERT_FALSE(result);
  EXPECT_TRUE(std::holds_alternative<ProfileActivationError::Write>(result.error().value));
  EXPECT_TRUE(result.error().message().starts_with("Cannot write the stored credentials: ")) << result.error().message();
  expect_profile_a_in_memory(s, plans_before);
  // profiles.json on disk still names A, so the registry write was undone as well.
  EXPECT_EQ(store::load_profiles(fx.config)->active, kA);
  // The forward swap and the rollback each announce BackupSets, Activities and Status.
  EXPECT_EQ(changes.take(), (std::vector{StateChange::BackupSets, StateChange::Activities, StateChange::Status,
                                         StateChange::BackupSets, StateChange::Activities, StateChange::Status}));
}

TEST(StateProfiles, ActivationWhoseProfilesRestoreFailsStillRollsTheStateBack) {
#ifdef _WIN32
  GTEST_SKIP() << "the expected causes are Linux's errno texts";
#endif
  // The activation's new profiles file is written; its credentials file and the restore fail.
  TwoProfiles fx(store::testing::writer_failing_after(1, {core::IoError::from_os(28), core::IoError::from_os(13)}));
  auto& s = fx.state;
  const auto plans_before = s.fields().backup_sets.get();
  auto result = s.activate_subscriber_profile(kB);
  ASSERT_FALSE(result);
  ASSERT_TRUE(std::holds_alternative<ProfileActivationError::WriteRollbackFailed>(result.error().value));
  // The message carries both failures, the credential write first.
  EXPECT_EQ(result.error().message(),
            "Cannot write the stored credentials: No space left on device (os error 28); restoring the "
            "previous profiles file also failed: Permission denied (os error 13)");
  expect_profile_a_in_memory(s, plans_before);
  // Memory is rolled back, but profiles.json keeps B as active because restoring it failed.
  EXPECT_EQ(store::load_profiles(fx.config)->active, kB);
}

}  // namespace
}  // namespace ormavel::daemon::state::testing
