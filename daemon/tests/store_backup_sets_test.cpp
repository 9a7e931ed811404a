/*
 * Checks the per-profile backup plan registry. It covers the exact output bytes and permissions,
 * lenient reading of optional and unknown keys, and every refusal a load can give. It also covers
 * the save path, which keeps a .previous copy of a readable registry and quarantines an unreadable
 * one. Registry wraps DataDirFixture with one profile's file paths and shorthand save and load
 * calls. A load leaves the files on disk as they were even when it refuses them, and a save over
 * an unreadable registry is refused unless a previous copy already exists.
 */
#include "store/backup_sets.h"

#include <gtest/gtest.h>

#include "store_test_support.h"

namespace ormavel::daemon::store {
namespace {

using namespace testing;

const std::string kProfile = "user-ea3fd43be1e57d62e163dae19fc740bd";

// Two plans. The first is filled from an organization policy with every field set, including the
// largest u64 size and u32 policy version to show they round-trip without loss. The second is a
// paused local plan with an empty retention policy marked as overridden. These must stay in step
// with the backup_sets.json fixture.
std::vector<BackupSetData> fixture_plans() {
  BackupSetData policy;
  policy.id = "orgpol-17";
  policy.remote_backup_set_id = "bs_9";
  // The literal is split before "et" because a hex escape would otherwise also swallow the
  // following "e", which is a hex digit. The non-ASCII bytes check that UTF-8 text passes through
  // unchanged.
  policy.name = "Dokumenty \xE2\x80\x93 \xC3\xBA\xC4\x8D" "et";
  policy.paths = {"C:\\Users\\eva\\Documents"};
  policy.exclude_patterns = {"*.tmp", "~$*"};
  policy.schedule_type = "daily";
  policy.schedule_time = "02:30";
  policy.run_missed_schedule = true;
  policy.last_scheduled_run_at = "2026-01-02T02:30:00+00:00";
  policy.retention_days = 30;
  policy.last_backup = "2026-01-02T02:41:07.120+00:00";
  policy.status = "idle";
  policy.total_size = 18446744073709551615ull;
  policy.file_count = 42;
  policy.last_manifest_hash = "ab12";
  policy.org_policy_id = "17";
  policy.org_policy_version = 4294967295u;
  policy.is_org_mandated = true;
  policy.org_policy_paths = {{"%USERPROFILE%\\Desktop", true}};
  policy.org_policy_retention = core::api::RetentionPolicy{5, std::nullopt, 12};

  BackupSetData local;
  local.id = "3f2b7a1c-0d4e-4b8a-9c1d-2e3f4a5b6c7d";
  local.name = "Photos \"raw\"";
  local.schedule_type = "manual";
  local.schedule_interval_minutes = 60;
  local.status = "needs_recovery_key";
  local.paused = true;
  local.org_policy_retention = core::api::RetentionPolicy{};
  local.org_policy_retention_overridden = true;
  return {policy, local};
}

// Profile folders sit under data/subscribers, as the absent-registry and blocked-parent tests
// show.
struct Registry : DataDirFixture {
  fs::path file() const { return profile(kProfile) / "backup_sets.json"; }
  fs::path previous() const { return profile(kProfile) / "backup_sets.json.previous"; }
  std::set<std::string> quarantined() const {
    std::set<std::string> names;
    for (const auto& name : entries(profile(kProfile))) {
      // A quarantined copy is the damaged- prefix plus a 36-character suffix, as checked further
      // down.
      if (name.starts_with("backup_sets.json.damaged-")) names.insert(name);
    }
    return names;
  }
  auto save(const std::vector<BackupSetData>& plans) { return save_backup_sets(plans, config, kProfile); }
  auto load() { return load_backup_sets(config, kProfile); }
};

TEST(BackupSets, WritesTheFixtureBytesAndReadsThemBack) {
  Registry r;
  auto saved = r.save(fixture_plans());
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(read_file(r.file()), fixture_text("backup_sets.json"));
  EXPECT_EQ(mode_of(r.file()), 0600u);
  // The profile folder is created owner-only, 0700.
  EXPECT_EQ(mode_of(r.profile(kProfile)), 0700u);
  auto loaded = r.load();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(*loaded, fixture_plans());
}

TEST(BackupSets, LegacyLocationWithoutProfile) {
  Registry r;
  // With no profile the registry is written at the data directory root.
  ASSERT_TRUE(save_backup_sets({}, r.config, std::nullopt));
  EXPECT_EQ(read_file(r.data() / "backup_sets.json"), "{\n  \"backup_sets\": []\n}");
}

// A stored "running" status loads as "error", while "Running" differs in case and is kept as
// given; an unknown schedule type is kept too. Absent optional keys take their empty defaults, and
// unknown keys inside the retention object are ignored.
TEST(BackupSets, LenientReadingOfOptionalAndUnknownKeys) {
  Registry r;
  write_file(r.file(), R"({"extra": {"deep": [[1, 2], {"x": null}]}, "backup_sets": [
    {"id": "a", "name": "A", "paths": [], "exclude_patterns": [], "schedule_type": "weird",
     "retention_days": 7, "status": "running", "total_size": 0, "file_count": 1, "unknown": [1]},
    {"id": "b", "name": "B", "paths": ["p"], "exclude_patterns": [], "schedule_type": "manual",
     "retention_days": 7, "status": "Running", "total_size": 0, "file_count": 1,
     "org_policy_retention": {"keep_last": null, "keep_daily": 3, "other": "x"}}]})");
  const std::string before = read_file(r.file());
  auto loaded = r.load();
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_EQ(loaded->size(), 2u);
  const BackupSetData& a = (*loaded)[0];
  EXPECT_EQ(a.status, "error");
  EXPECT_EQ(a.schedule_type, "weird");
  EXPECT_FALSE(a.remote_backup_set_id);
  EXPECT_FALSE(a.paused);
  EXPECT_TRUE(a.org_policy_paths.empty());
  EXPECT_FALSE(a.org_policy_retention);
  EXPECT_EQ((*loaded)[1].status, "Running");
  EXPECT_EQ((*loaded)[1].org_policy_retention, (core::api::RetentionPolicy{std::nullopt, 3, std::nullopt}));
  // The status mapping happens only in memory; the load does not rewrite the file.
  EXPECT_EQ(read_file(r.file()), before);
}

// What makes a registry unreadable, and that a load leaves it as it was.
TEST(BackupSets, ReaderRefusalsAndTheirKinds) {
  // A plan without id and total_size, which each case appends, so only the field under test
  // varies.
  const std::string plan_head =
      R"({"backup_sets": [{"name": "A", "paths": [], "exclude_patterns": [], "schedule_type": "manual",)"
      R"( "retention_days": 7, "status": "idle", "file_count": 1, )";
  // 600 nested arrays exceed the reader's depth limit, while 200 are accepted below, so the limit
  // lies between those counts.
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  struct Case {
    const char* name;
    std::string text;
    bool read_error;  // Read instead of Parse
    const char* cause_fragment;
  };
  // Each cause_fragment is matched as a substring of the message. The empty fragment of "bom"
  // matches anything, so that case checks only the error kind. Ids of ".." or containing a slash
  // are refused because an id must be a single path component.
  const Case cases[] = {
      {"empty", "", false, "EOF while parsing a value at line 1 column 0"},
      {"no key", "{}", false, "missing field `backup_sets`"},
      {"twice", R"({"backup_sets": [], "backup_sets": []})", false, "duplicate field `backup_sets`"},
      {"bom", "\xEF\xBB\xBF{\"backup_sets\": []}", false, ""},
      {"trailing", R"({"backup_sets": []} x)", false, "trailing characters"},
      {"fraction", plan_head + R"("id": "a", "total_size": 1.5}]})", false, "total_size"},
      {"negative", plan_head + R"("id": "a", "total_size": -1}]})", false, "total_size"},
      {"too large u32", plan_head + R"("id": "a", "total_size": 0, "org_policy_version": 4294967296}]})",
       false, "org_policy_version"},
      {"missing status", R"({"backup_sets": [{"id": "a", "name": "A", "paths": [], "exclude_patterns": [],
        "schedule_type": "manual", "retention_days": 7, "total_size": 0, "file_count": 1}]})",
       false, "missing field `status`"},
      {"duplicate in plan", plan_head + R"("id": "a", "id": "b", "total_size": 0}]})", false,
       "duplicate field `id`"},
      {"deep nesting", "{\"x\": " + deep + ", \"backup_sets\": []}", false, "recursion limit exceeded"},
      {"id escapes", plan_head + R"("id": "..", "total_size": 0}]})", false, "backup_sets[0].id"},
      {"id with slash", plan_head + R"("id": "a/../../b", "total_size": 0}]})", false, "one path component"},
      {"not utf-8", "{\"backup_sets\": [], \"x\": \"\xC3(\"}", true, "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    Registry r;
    write_file(r.file(), c.text);
    auto loaded = r.load();
    ASSERT_FALSE(loaded) << c.name;
    const StateError& e = loaded.error();
    if (c.read_error) {
      EXPECT_TRUE(e.is<StateError::Read>()) << c.name << ": " << e.message();
    } else {
      EXPECT_TRUE(e.is<StateError::Parse>()) << c.name << ": " << e.message();
      EXPECT_TRUE(e.message().starts_with(r.file().string() + " is damaged and was left untouched: "))
          << e.message();
    }
    EXPECT_NE(e.message().find(c.cause_fragment), std::string::npos) << c.name << ": " << e.message();
    // A refused load neither quarantines the file nor makes a previous copy.
    EXPECT_EQ(entries(r.profile(kProfile)), std::set<std::string>{"backup_sets.json"}) << c.name;
    EXPECT_EQ(read_file(r.file()), c.text) << c.name;
  }
}

TEST(BackupSets, AcceptsAnUnknownValueNested200Deep) {
  Registry r;
  write_file(r.file(), "{\"x\": " + std::string(200, '[') + std::string(200, ']') + ", \"backup_sets\": []}");
  auto loaded = r.load();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_TRUE(loaded->empty());
}

TEST(BackupSets, AbsentRegistryLoadsEmptyAndFirstSaveMakesNoCopy) {
  Registry r;
  auto loaded = r.load();
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->empty());
  // Loading a registry that does not exist creates no folders.
  EXPECT_FALSE(fs::exists(r.data() / "subscribers"));
  ASSERT_TRUE(r.save({}));
  // With no old file there is nothing to copy, so no .previous file appears.
  EXPECT_EQ(entries(r.profile(kProfile)), std::set<std::string>{"backup_sets.json"});
}

TEST(BackupSets, SaveOverAReadableRegistryKeepsItsExactBytes) {
  Registry r;
  // The odd spacing and extra key show that the previous copy is the old file's exact bytes, not a
  // rewrite.
  const std::string old_bytes = R"({ "backup_sets" : [ ] , "extra": 1 })";
  write_file(r.file(), old_bytes);
  ASSERT_TRUE(r.save(fixture_plans()));
  EXPECT_EQ(read_file(r.previous()), old_bytes);
  EXPECT_EQ(read_file(r.file()), fixture_text("backup_sets.json"));
  EXPECT_TRUE(r.quarantined().empty());
}

TEST(BackupSets, UnreadableRegistryIsQuarantinedAndReplacedOnlyWithAPreviousCopy) {
  // A truncated document (a Parse failure) and an invalid UTF-8 key (a Read failure) both block
  // saving.
  for (const std::string& damaged : {std::string("{\"backup_sets\": ["), std::string("{\"backup_sets\": [], \"\xFF\": 1}")}) {
    Registry r;
    write_file(r.file(), damaged);
    // No previous copy: refused, and each attempt leaves one more quarantined copy.
    for (std::size_t attempt = 1; attempt <= 2; ++attempt) {
      auto saved = r.save(fixture_plans());
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().message(), "Backup registry needs recovery before saving");
      EXPECT_EQ(read_file(r.file()), damaged);
      // Each refused save adds one more quarantined copy rather than overwriting an earlier one.
      ASSERT_EQ(r.quarantined().size(), attempt);
      for (const auto& name : r.quarantined()) {
        EXPECT_EQ(name.size(), std::string("backup_sets.json.damaged-").size() + 36);
        EXPECT_EQ(read_file(r.profile(kProfile) / name), damaged);
      }
    }
    EXPECT_FALSE(fs::exists(r.previous()));

    write_file(r.previous(), "older");
    // Once a previous copy exists the save overwrites the damaged file. The damaged bytes go to a
    // third quarantined copy, and the previous copy is left as it was.
    ASSERT_TRUE(r.save(fixture_plans()));
    EXPECT_EQ(read_file(r.file()), fixture_text("backup_sets.json"));
    EXPECT_EQ(read_file(r.previous()), "older");
    EXPECT_EQ(r.quarantined().size(), 3u);
  }
}

TEST(BackupSets, RefusedSaveLeavesTheRegistryUnchanged) {
  Registry r;
  const std::string old_bytes = "{\"backup_sets\": []}";
  write_file(r.file(), old_bytes);
  // A folder where the previous copy must go.
  write_file(r.previous() / "inner", "x");
  auto saved = r.save(fixture_plans());
  ASSERT_FALSE(saved);
  EXPECT_EQ(read_file(r.file()), old_bytes);
  EXPECT_EQ(entries(r.profile(kProfile)), (std::set<std::string>{"backup_sets.json", "backup_sets.json.previous"}));

  // A parent that is a file.
  Registry blocked;
  // A file named subscribers blocks creation of the profile folder.
  write_file(blocked.data() / "subscribers", "x");
  EXPECT_FALSE(blocked.save({}));
  EXPECT_EQ(read_file(blocked.data() / "subscribers"), "x");

  // NoDataDir is a config whose data directory cannot be resolved.
  NoDataDir none;
  auto no_dir = save_backup_sets({}, none, kProfile);
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().message(), "Cannot resolve the data directory: Data directory not found");
}

}  // namespace
}  // namespace ormavel::daemon::store
