/*
 * Drives the guide progress routes through a fixture and checks both what each call answers and
 * what ends up kept. One test replays a table of GET and PUT steps in order, so each step sees the
 * record the earlier ones left. It then compares the final GET, the record loaded from the profile
 * store and the in-memory record. The other test clears the active profile to get 409 refusals,
 * and blocks the guide file's path to make a write fail.
 */
#include "route_test_support.h"

namespace ormavel::daemon::state::testing {
namespace {

// The record a profile starts with, and what GET still returns after a change that could not be
// written.
const std::string kFresh =
    R"({"schema_version":1,"wizard":"pending","tours_seen":[],"recovery_phrase_exported":false,"restore_tried":false,"checklist_dismissed":false})";

TEST(GuideRoutes, ChangesAreAnsweredAndKept) {
  struct Step {
    std::string method, target;
    std::optional<std::string> body;
    unsigned status;
    std::string answer;  // exact, or the start of a refusal's text
  };
  // Tours come back in one fixed order (main, createPlan, settings) whatever order they were
  // marked in, and marking one twice changes nothing. Tour names and wizard states are matched
  // case-sensitively. A duplicate or missing "state" key is refused while an unknown extra key is
  // ignored, and a non-boolean "dismissed" is refused.
  const std::vector<Step> steps = {
      {"GET", "/api/guide", std::nullopt, 200, kFresh},
      {"PUT", "/api/guide/tours/settings", std::nullopt, 200, R"("tours_seen":["settings"])"},
      {"PUT", "/api/guide/tours/main", std::nullopt, 200, R"("tours_seen":["main","settings"])"},
      {"PUT", "/api/guide/tours/main", std::nullopt, 200, R"("tours_seen":["main","settings"])"},
      {"PUT", "/api/guide/tours/createPlan", std::nullopt, 200, R"("tours_seen":["main","createPlan","settings"])"},
      {"PUT", "/api/guide/tours/Main", std::nullopt, 400, "Invalid URL: "},
      {"PUT", "/api/guide/tours/tour1", std::nullopt, 400, "Invalid URL: "},
      {"PUT", "/api/guide/wizard", R"({"state":"Done"})", 422, "Failed to deserialize the JSON body"},
      {"PUT", "/api/guide/wizard", R"({"state":"done","state":"skipped"})", 422, "Failed to deserialize the JSON body"},
      {"PUT", "/api/guide/wizard", R"({})", 422, "Failed to deserialize the JSON body"},
      {"PUT", "/api/guide/wizard", R"({"state":"skipped","other":1})", 200, R"("wizard":"skipped")"},
      {"PUT", "/api/guide/checklist", R"({"dismissed":"yes"})", 422, "Failed to deserialize the JSON body"},
      {"PUT", "/api/guide/checklist", R"({"dismissed":true})", 200, R"("checklist_dismissed":true)"},
      {"PUT", "/api/guide/checklist", R"({"dismissed":false})", 200, R"("checklist_dismissed":false)"},
  };
  RouteFixture r(false);
  const std::string expected_end =
      R"({"schema_version":1,"wizard":"skipped","tours_seen":["main","createPlan","settings"],"recovery_phrase_exported":false,"restore_tried":false,"checklist_dismissed":false})";
  for (const auto& s : steps) {
    SCOPED_TRACE(s.method + " " + s.target + " " + s.body.value_or(""));
    const auto answer = r.call(s.method, s.target, s.body);
    EXPECT_EQ(answer.status, s.status);
    // For a 200 the expected text only has to appear somewhere in the body; refusals are held to a
    // prefix below because their tail varies.
    EXPECT_NE(answer.body.find(s.answer), std::string::npos) << answer.body;
    if (s.status != 200) {
      EXPECT_TRUE(answer.body.starts_with(s.answer)) << answer.body;
    }
  }
  // Refused steps left no trace: the wizard stays at the last accepted "skipped" and the checklist
  // at its last value, false.
  EXPECT_EQ(r.call("GET", "/api/guide").body, expected_end);
  // The saved file, the in-memory record and its JSON text must all agree with what GET shows.
  auto saved = store::load_guide(r.fx.config, r.profile);
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, r.app->guide_record());
  EXPECT_EQ(core::json::to_text(*saved), expected_end);
}

TEST(GuideRoutes, NoProfileAndWriteFailure) {
  RouteFixture r(false);
  // With no active profile, every guide route, read or write, answers 409 with the same body.
  store::set_active_profile_dir(r.app->fields().cells, std::nullopt);
  for (auto [method, target, body] : std::vector<std::tuple<std::string, std::string, std::optional<std::string>>>{
           {"GET", "/api/guide", std::nullopt},
           {"PUT", "/api/guide/wizard", R"({"state":"done"})"},
           {"PUT", "/api/guide/tours/plans", std::nullopt},
           {"PUT", "/api/guide/checklist", R"({"dismissed":true})"}}) {
    const auto answer = r.call(method, target, body);
    EXPECT_EQ(answer.status, 409u) << target;
    EXPECT_EQ(answer.body, R"({"error":"No authenticated subscriber profile"})");
  }

  store::set_active_profile_dir(r.app->fields().cells, r.profile);
  // A directory at the guide file's path makes the save fail.
  fs::create_directories(r.fx.profile(r.profile) / "guide.json");
  const auto failed = r.call("PUT", "/api/guide/tours/plans");
  EXPECT_EQ(failed.status, 500u);
  EXPECT_TRUE(failed.body.starts_with(R"({"error":"Cannot write the guide progress: )")) << failed.body;
  // The failed change is not kept in memory either: GET still shows the fresh record.
  EXPECT_EQ(r.call("GET", "/api/guide").body, kFresh);
}

}  // namespace
}  // namespace ormavel::daemon::state::testing
