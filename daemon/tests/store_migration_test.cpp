/*
 * Tests the move of legacy, profile-less state into one subscriber profile: plan and activity
 * files and the snapshots folder go under subscribers/<profile>/, and a legacy master key or
 * recovery phrase file is carried into the profile's secure-storage entry. Most tests start from a
 * state an interrupted earlier run could leave, run the step, run it again, and check that it ends
 * in the same tree without overwriting anything already in the profile. File moves go through
 * move_legacy_path, which also copies across file systems; key steps use MemorySecrets together
 * with the fixture's data directory.
 */
#include "store/migration.h"

#include <gtest/gtest.h>

#include "ormavel/core/recovery/phrase.h"
#include "store/layout.h"
#include "store/profile_secrets.h"
#include "store_test_support.h"

namespace ormavel::daemon::store {
namespace {

using namespace testing;

// The name profile_dir_name gives for type "user" and id "42" in the layout tests.
const std::string kProfile = "user-ea3fd43be1e57d62e163dae19fc740bd";
// tree() reports paths relative to the data directory, so migrated entries are keyed with this
// prefix.
const std::string kPrefix = "subscribers/" + kProfile + "/";

// Each case is the data directory as a migration left it when it was cut
// off (or before it began); a run must end in `expected` and a second run
// must change nothing.
TEST(MigrateLegacyFiles, FinishesFromEveryInterruptedStateWithoutOverwriting) {
  using Tree = std::map<std::string, std::string>;
  const Tree legacy = {
      {"backup_sets.json", "plans"},
      {"backup_sets.json.previous", "older plans"},
      {"activities.json", "log"},
      {"snapshots/plan/point/meta.json", "meta"},
  };
  // The .previous file is not among the moved files, so it stays at the top level after migration.
  const Tree migrated = {
      {"backup_sets.json.previous", "older plans"},
      {kPrefix + "backup_sets.json", "plans"},
      {kPrefix + "activities.json", "log"},
      {kPrefix + "snapshots/plan/point/meta.json", "meta"},
  };
  struct Case {
    const char* name;
    Tree before;
    Tree expected;
  };
  // When the profile already holds a plans file or snapshots, the legacy copy is left where it is
  // and the profile copy wins; other files still move.
  const Case cases[] = {
      {"nothing moved yet", legacy, migrated},
      {"plans moved",
       {{"backup_sets.json.previous", "older plans"},
        {kPrefix + "backup_sets.json", "plans"},
        {"activities.json", "log"},
        {"snapshots/plan/point/meta.json", "meta"}},
       migrated},
      {"plans copied but not removed, profile file changed since",
       {{"backup_sets.json", "plans"},
        {kPrefix + "backup_sets.json", "newer plans"},
        {"activities.json", "log"}},
       {{"backup_sets.json", "plans"},
        {kPrefix + "backup_sets.json", "newer plans"},
        {kPrefix + "activities.json", "log"}}},
      {"profile already has snapshots",
       {{"snapshots/plan/old/meta.json", "legacy meta"}, {kPrefix + "snapshots/plan/new/meta.json", "meta"}},
       {{"snapshots/plan/old/meta.json", "legacy meta"}, {kPrefix + "snapshots/plan/new/meta.json", "meta"}}},
      {"everything moved", migrated, migrated},
  };
  for (const auto& c : cases) {
    DataDirFixture f;
    for (const auto& [name, content] : c.before) write_file(f.data() / name, content);
    // The second run checks that a finished migration changes nothing.
    for (int run = 0; run < 2; ++run) {
      auto result = migrate_legacy_files(f.config, kProfile);
      ASSERT_TRUE(result) << c.name << ": " << result.error().message();
      EXPECT_EQ(tree(f.data()), c.expected) << c.name << ", run " << run;
    }
    // The top-level snapshots folder must be gone, except in the case that expects legacy
    // snapshots to stay.
    EXPECT_FALSE(fs::exists(f.data() / "snapshots") && !c.expected.contains("snapshots/plan/old/meta.json"))
        << c.name;
  }
}

// "subscribers" is a regular file, so the profile folder cannot be created; the message carries
// the label, source -> target and the OS error text, and the legacy file keeps its content.
TEST(MigrateLegacyFiles, ProfileFolderThatCannotBeMadeFailsWithTheLabel) {
  DataDirFixture f;
  write_file(f.data() / "backup_sets.json", "plans");
  write_file(f.data() / "subscribers", "not a folder");
  auto result = migrate_legacy_files(f.config, kProfile);
  ASSERT_FALSE(result);
  const auto source = f.data() / "backup_sets.json";
  const auto target = f.profile(kProfile) / "backup_sets.json";
  EXPECT_EQ(result.error().message(),
            "Cannot migrate legacy backup plans into the subscriber profile: " + source.string() + " -> " +
                target.string() + ": Not a directory (os error 20)");
  EXPECT_EQ(read_file(source), "plans");
}

// The same blocked profile folder stops the snapshots move, reported as a Migration error with the
// snapshots label while the legacy snapshot file stays intact.
TEST(MigrateLegacyFiles, SnapshotFolderThatCannotBeRenamedFails) {
  DataDirFixture f;
  write_file(f.data() / "snapshots" / "plan" / "meta.json", "meta");
  write_file(f.data() / "subscribers", "not a folder");
  auto result = migrate_legacy_files(f.config, kProfile);
  ASSERT_FALSE(result);
  const auto* migration = result.error().get<StateError::Migration>();
  ASSERT_NE(migration, nullptr);
  EXPECT_EQ(migration->what, kLegacySnapshotsLabel);
  EXPECT_EQ(read_file(f.data() / "snapshots" / "plan" / "meta.json"), "meta");
}

TEST(MoveLegacyPath, FailedMoveKeepsTheSourceAndAMoveCreatesPrivateFolders) {
  TestDir dir;
  // A source folder cannot be renamed onto a target that is a non-empty
  // folder, nor copied, so the move fails and both stay as they were.
  write_file(dir / "source.json", "plans");
  // target.json is a folder holding a file, so it is a non-empty directory.
  write_file(dir / "target.json" / "inner", "x");
  auto failed = move_legacy_path(dir / "source.json", dir / "target.json", kLegacyPlansLabel);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with(
      "Cannot migrate legacy backup plans into the subscriber profile: "));
  EXPECT_EQ(read_file(dir / "source.json"), "plans");

  // The missing parents p and q are created on the way, with mode 0700.
  auto moved = move_legacy_path(dir / "source.json", dir / "p" / "q" / "moved.json", kLegacyPlansLabel);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(read_file(dir / "p" / "q" / "moved.json"), "plans");
  EXPECT_FALSE(fs::exists(dir / "source.json"));
  EXPECT_EQ(mode_of(dir / "p"), 0700u);
}

// A move between two file systems cannot rename, so it must copy and then delete the source; the
// test needs a temporary folder on another device and skips otherwise.
TEST(MoveLegacyPath, CopiesAcrossFileSystemsAndRemovesTheSource) {
  std::string pattern = "/dev/shm/ormavel-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) GTEST_SKIP() << "no /dev/shm";
  const fs::path other = pattern;
  TestDir dir;
  // The two folders are on the same file system exactly when their st_dev values match.
  struct stat a{}, b{};
  ::stat(other.c_str(), &a);
  ::stat(dir.path().c_str(), &b);
  if (a.st_dev == b.st_dev) {
    fs::remove_all(other);
    GTEST_SKIP() << "/dev/shm is on the same file system";
  }
  write_file(other / "activities.json", "log");
  auto moved = move_legacy_path(other / "activities.json", dir / "profile" / "activities.json",
                                kLegacyActivityLabel);
  EXPECT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(read_file(dir / "profile" / "activities.json"), "log");
  // The copy gets mode 0600, and the profile folder holds only the moved file, so no temporary
  // copy is left behind.
  EXPECT_EQ(mode_of(dir / "profile" / "activities.json"), 0600u);
  EXPECT_FALSE(fs::exists(other / "activities.json"));
  EXPECT_EQ(entries(dir / "profile"), std::set<std::string>{"activities.json"});
  fs::remove_all(other);
}

// Accepted phrase files are an object with a "words" member (other members and surrounding
// whitespace allowed) or a list holding one word list; a well-formed but wrong word list is a
// phrase error, and malformed JSON is a Parse error.
TEST(LegacyRecoveryPhrase, ReadsTheKeyOrReportsWhyNot) {
  std::array<std::uint8_t, 32> raw{};
  // Fixed key bytes 1, 8, 15, 22 and so on, so the expected key is known.
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i * 7 + 1);
  const core::crypto::Key key{std::span<const std::uint8_t, 32>(raw)};
  const auto words = core::recovery::recovery_phrase_words(*core::recovery::mnemonic_from_key(raw));
  std::string list;
  for (const auto& w : words) list += (list.empty() ? "\"" : ", \"") + w + "\"";
  // find locates the separator before the word at index 12, so the substring holds exactly the
  // first twelve quoted words.
  const std::string twelve = list.substr(0, list.find(", \"" + words[12] + "\""));

  enum class Outcome { Key, Phrase, Parse };
  struct Case {
    const char* name;
    std::string text;
    Outcome outcome;
  };
  const Case cases[] = {
      {"object", " {\"words\": [" + list + "], \"note\": {\"x\": 1}}\r\n", Outcome::Key},
      {"one-element list", "[[" + list + "]]", Outcome::Key},
      {"twelve words", "{\"words\": [" + twelve + "]}", Outcome::Phrase},
      {"one word and another key", R"({"words": ["abandon"], "other": []})", Outcome::Phrase},
      {"words twice", R"({"words": [], "words": []})", Outcome::Parse},
      {"no words", R"({"phrase": "x"})", Outcome::Parse},
      {"number among the words", R"({"words": ["abandon", 1]})", Outcome::Parse},
      {"trailing text", "{\"words\": [" + list + "]} x", Outcome::Parse},
  };
  for (const auto& c : cases) {
    DataDirFixture f;
    const auto path = f.data() / "recovery_phrase.json";
    write_file(path, c.text);
    auto read = read_legacy_recovery_phrase(f.config);
    switch (c.outcome) {
      case Outcome::Key:
        ASSERT_TRUE(read) << c.name << ": " << read.error().message();
        ASSERT_TRUE(read->has_value()) << c.name;
        EXPECT_TRUE(**read == key) << c.name;
        break;
      case Outcome::Phrase:
        ASSERT_FALSE(read) << c.name;
        EXPECT_EQ(read.error().message(), "Legacy recovery phrase " + path.string() + " is invalid: Invalid recovery phrase");
        break;
      case Outcome::Parse:
        ASSERT_FALSE(read) << c.name;
        EXPECT_TRUE(read.error().is<StateError::Parse>()) << c.name << ": " << read.error().message();
        break;
    }
    // Reading never rewrites or removes the file, whatever the outcome.
    EXPECT_EQ(read_file(path), c.text) << c.name;
  }
}

// A missing phrase file is no key rather than an error, removal succeeds whether or not the file
// exists, and a folder at that path is a Read error.
TEST(LegacyRecoveryPhrase, MissingFileIsNoKeyAndRemovalIsIdempotent) {
  DataDirFixture f;
  auto read = read_legacy_recovery_phrase(f.config);
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->has_value());
  EXPECT_TRUE(remove_legacy_recovery_phrase_file(f.config));
  write_file(f.data() / "recovery_phrase.json", "{}");
  ASSERT_TRUE(remove_legacy_recovery_phrase_file(f.config));
  EXPECT_FALSE(fs::exists(f.data() / "recovery_phrase.json"));
  write_file(f.data() / "recovery_phrase.json" / "inner", "x");
  auto read_dir = read_legacy_recovery_phrase(f.config);
  ASSERT_FALSE(read_dir);
  EXPECT_TRUE(read_dir.error().is<StateError::Read>());
}

// A key whose 32 bytes all equal fill.
core::crypto::Key filled_key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> raw{};
  raw.fill(fill);
  return core::crypto::Key(std::span<const std::uint8_t, 32>(raw));
}

// Builds the recovery_phrase.json text {"words": [...]} for a key.
std::string phrase_file_of(const core::crypto::Key& key) {
  std::string list;
  for (const auto& w : core::recovery::recovery_phrase_words(*core::recovery::mnemonic_from_key(key.bytes()))) {
    list += (list.empty() ? "\"" : ", \"") + w + "\"";
  }
  return "{\"words\": [" + list + "]}";
}

// The legacy entry is deleted only when it holds the given key; a different key leaves it, and a
// later call with no entry still succeeds.
TEST(MigrateLegacyKey, EqualKeyIsDeletedAndAnotherStays) {
  testing::MemorySecrets store;
  ASSERT_TRUE(store.store_cmk(filled_key(1).bytes()));
  ASSERT_TRUE(migrate_legacy_master_key(store, filled_key(2)));
  EXPECT_TRUE(store.stored_value("cmk"));
  ASSERT_TRUE(migrate_legacy_master_key(store, filled_key(1)));
  EXPECT_FALSE(store.stored_value("cmk"));
  ASSERT_TRUE(migrate_legacy_master_key(store, filled_key(1)));
}

// Each row is the state a migration may have been cut off in; running the
// key steps as the profile switch does must end with the key under the
// profile and nothing legacy left that duplicates it.
TEST(MigrateLegacyKey, FinishesAfterAnInterruption) {
  struct Case {
    const char* name;
    bool cmk;          // legacy entry present
    bool profile_key;  // key already stored under the profile
    bool phrase_file;  // recovery_phrase.json with the same key
  };
  const Case cases[] = {
      {"nothing done", true, false, true},
      {"key stored, entry not yet deleted", true, true, true},
      {"entry deleted, phrase file left", false, true, true},
      {"phrase only", false, false, true},
      {"done", false, true, false},
  };
  for (const auto& c : cases) {
    DataDirFixture f;
    testing::MemorySecrets store;
    const auto key = filled_key(9);
    if (c.cmk) {
      ASSERT_TRUE(store.store_cmk(key.bytes()));
    }
    if (c.profile_key) {
      ASSERT_TRUE(store.store_subscriber_cmk(kProfile, key.bytes()));
    }
    if (c.phrase_file) write_file(f.data() / "recovery_phrase.json", phrase_file_of(key));

    // The branch follows the profile switch: with a profile key only the legacy entry is cleaned
    // up, otherwise the phrase migration must produce the key.
    auto current = load_subscriber_master_key(store, kProfile);
    ASSERT_TRUE(current) << c.name;
    if (*current) {
      ASSERT_TRUE(migrate_legacy_master_key(store, **current)) << c.name;
    } else {
      auto migrated = migrate_legacy_recovery_phrase(store, f.config, kProfile);
      ASSERT_TRUE(migrated) << c.name << ": " << migrated.error().message();
      ASSERT_TRUE(migrated->has_value()) << c.name;
      EXPECT_TRUE(**migrated == key) << c.name;
    }
    auto after = load_subscriber_master_key(store, kProfile);
    ASSERT_TRUE(after && *after) << c.name;
    EXPECT_TRUE(**after == key) << c.name;
    // No row may end with the legacy entry still present.
    EXPECT_FALSE(store.stored_value("cmk")) << c.name;
    // A phrase file stays only where the profile's key was already in place
    // before the run (that step does not look at the file).
    EXPECT_EQ(fs::exists(f.data() / "recovery_phrase.json"), c.phrase_file && c.profile_key) << c.name;
  }
}

// The legacy entry's key is preferred over a phrase file holding a different key, and that file is
// then kept.
TEST(MigrateLegacyKey, PhraseFileWithAnotherKeyIsKeptAndFailuresStopTheStep) {
  DataDirFixture f;
  testing::MemorySecrets store;
  ASSERT_TRUE(store.store_cmk(filled_key(1).bytes()));
  write_file(f.data() / "recovery_phrase.json", phrase_file_of(filled_key(2)));
  auto migrated = migrate_legacy_recovery_phrase(store, f.config, kProfile);
  ASSERT_TRUE(migrated && *migrated);
  EXPECT_TRUE(**migrated == filled_key(1));
  EXPECT_TRUE(fs::exists(f.data() / "recovery_phrase.json"));

  DataDirFixture g;
  testing::MemorySecrets failing;
  write_file(g.data() / "recovery_phrase.json", phrase_file_of(filled_key(2)));
  // Writes matching "cmk-" fail with store_error("full"), so the profile key cannot be stored.
  failing.memory().fail(platform::SecureStoreOperation::Write, "cmk-", platform::CredentialError::store_error("full"));
  auto refused = migrate_legacy_recovery_phrase(failing, g.config, kProfile);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Cannot migrate the legacy recovery phrase into the subscriber profile: Failed to store credential: full");
  // The failed step leaves the phrase file in place.
  EXPECT_TRUE(fs::exists(g.data() / "recovery_phrase.json"));

  DataDirFixture h;
  testing::MemorySecrets empty;
  // With neither a legacy entry nor a phrase file there is no key and no error.
  auto nothing = migrate_legacy_recovery_phrase(empty, h.config, kProfile);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->has_value());
}

}  // namespace
}  // namespace ormavel::daemon::store
