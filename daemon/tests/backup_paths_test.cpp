/*
 * Tests how backup plans become concrete paths and labelled snapshot roots, against a temporary
 * tree. The fixture creates folders under a TestDir and pins two environment variables, so that
 * `$VAR` and `%VAR%` expansion always sees the same values. The case tables call
 * `resolve_backup_paths` and `build_snapshot_roots` and compare the results, or the exact error
 * text.
 */
#include "backup/backup_paths.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "scoped_env.h"
#include "test_dir.h"

namespace ormavel::daemon::backup {
namespace {

namespace fs = std::filesystem;
using store::BackupSetData;
using store::OrgPolicyPathData;

class BackupPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Folders give the wildcards real matches. Two distinct "My Documents" folders test duplicate
    // labels, and a name made only of spaces tests a label with no usable characters.
    for (const char* dir : {"Users/alice/Documents", "Users/bob", "a/My Documents", "b/My Documents",
                            "blank/   ", "\xc3\xa9\xc3\xa9ty"}) {
      fs::create_directories(dir_ / dir);
    }
  }
  // Builds an absolute path inside the temporary tree, so that expected values match what
  // resolution returns.
  std::string at(std::string_view rest) const { return (dir_.path() / rest).string(); }

  TestDir dir_;
  ScopedEnv root_{"ORMAVEL_PATHS_TEST_ROOT", dir_.path().string()};
  ScopedEnv unset_{"ORMAVEL_PATHS_TEST_UNSET", std::nullopt};
};

// Sorted so the comparison does not depend on the order in which wildcard matches come back.
std::vector<std::string> texts(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.string());
  std::sort(out.begin(), out.end());
  return out;
}

// A minimal plan; mandated and policy paths stay off unless a case asks for them.
BackupSetData plan_of(std::vector<std::string> paths, bool mandated = false,
                      std::vector<OrgPolicyPathData> policy_paths = {}) {
  BackupSetData plan;
  plan.id = "p";
  plan.paths = std::move(paths);
  plan.is_org_mandated = mandated;
  plan.org_policy_paths = std::move(policy_paths);
  return plan;
}

// An empty `error` means the case must resolve, and its sorted paths must equal `paths`. Each
// policy path pairs a text with a flag: in these cases `true` marks the path optional and `false`
// required. In the mandated case with policy paths, `ignored` from the plan is dropped and only
// `Users/a*` contributes, matching `alice` alone.
TEST_F(BackupPathsTest, ResolvedPathsOfOwnAndMandatedPlans) {
  const std::string missing_wildcard = "$ORMAVEL_PATHS_TEST_ROOT/absent/*";
  const struct Case {
    std::string name;
    BackupSetData plan;
    std::vector<std::string> paths;
    std::string error;
  } cases[] = {
      {"own paths expand variables and wildcards; a plain missing path stays",
       plan_of({"$ORMAVEL_PATHS_TEST_ROOT/Users/*", at("nowhere")}),
       {at("Users/alice"), at("Users/bob"), at("nowhere")},
       ""},
      {"own wildcard without a match", plan_of({missing_wildcard}), {},
       missing_wildcard + ": the wildcard matches no file or folder"},
      {"unset variable stays in the text", plan_of({"$ORMAVEL_PATHS_TEST_UNSET/x"}),
       {"$ORMAVEL_PATHS_TEST_UNSET/x"}, ""},
      {"unsupported wildcard", plan_of({"%ORMAVEL_PATHS_TEST_ROOT%/**"}), {},
       "%ORMAVEL_PATHS_TEST_ROOT%/**: path uses unsupported wildcard"},
      {"two wildcards", plan_of({at("*/*")}), {}, at("*/*") + ": path contains more than one `*`"},
      {"mandated plan without policy paths: every path optional, a match that is not here left out",
       plan_of({missing_wildcard, "$ORMAVEL_PATHS_TEST_ROOT/Users/*/Documents"}, true),
       {at("Users/alice/Documents")},
       ""},
      {"mandated plan whose optional paths all miss", plan_of({missing_wildcard}, true), {}, ""},
      {"policy paths decide over the plan's own",
       plan_of({at("ignored")}, true, {{missing_wildcard, true}, {at("Users/a*"), false}}),
       {at("Users/alice")},
       ""},
      {"required policy path without a match", plan_of({}, true, {{missing_wildcard, false}}), {},
       missing_wildcard + ": the wildcard matches no file or folder"},
      {"optional plain policy path that is missing is left out",
       plan_of({}, true, {{at("nowhere"), true}, {at("Users/bob"), true}}), {at("Users/bob")}, ""},
      {"mandated plan whose plain optional paths all miss", plan_of({at("nowhere")}, true), {}, ""},
  };
  for (const auto& c : cases) {
    auto resolved = resolve_backup_paths(c.plan);
    if (c.error.empty()) {
      ASSERT_TRUE(resolved) << c.name << ": " << resolved.error();
      EXPECT_EQ(texts(*resolved), c.paths) << c.name;
    } else {
      ASSERT_FALSE(resolved) << c.name;
      EXPECT_EQ(resolved.error(), c.error) << c.name;
    }
  }
}

TEST_F(BackupPathsTest, SnapshotRootLabels) {
  // The duplicate `a/My Documents` gets `-3`, because the numbering counts every existing root
  // with that label. `missing` produces no root and takes no number. `/` becomes `_`, and the
  // spaces-only name falls back to `root-5`, its position among existing roots. The wildcard
  // expands to `alice`, labelled by its last component.
  auto roots = build_snapshot_roots(plan_of({at("a/My Documents"), at("missing"), at("b/My Documents"),
                                             at("a/My Documents"), "/", at("blank/   "),
                                             at("\xc3\xa9\xc3\xa9ty"), "$ORMAVEL_PATHS_TEST_ROOT/Users/a*"}));
  ASSERT_TRUE(roots) << roots.error();
  const std::vector<store::SnapshotRoot> expected = {
      {"My_Documents", at("a/My Documents")},
      {"My_Documents-2", at("b/My Documents")},
      {"My_Documents-3", at("a/My Documents")},
      {"_", "/"},
      // The fifth existing root: a missing path does not count.
      {"root-5", at("blank/   ")},
      {"__ty", at("\xc3\xa9\xc3\xa9ty")},
      {"alice", at("Users/alice")},
  };
  EXPECT_EQ(*roots, expected);

  // A single `?` makes the whole call fail; no roots are returned for the other paths.
  auto refused = build_snapshot_roots(plan_of({at("Users/?")}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), at("Users/?") + ": path uses unsupported wildcard");
}

}  // namespace
}  // namespace ormavel::daemon::backup
