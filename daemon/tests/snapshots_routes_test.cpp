/*
 * Drives the snapshot routes of the local API through RouteFixture. The routes covered list a
 * plan's restore points, browse a restore point's folders, delete a restore point and list plans
 * from other devices. Listing reads from the cloud simulator or from local meta.json records.
 * Browsing works on a local data folder or on the cloud tree route. Each case builds a fresh
 * fixture and arranges plans, local records and scripted simulator faults, then calls the router.
 * It checks the status, body and content type, the cloud requests made, and what changed on disk
 * and in state. A 402 from the service becomes a fixed subscription_required body.
 */
#include <fmt/format.h>

#include "log_capture.h"
#include "ormavel/core/api/client.h"
#include "route_test_support.h"
#include "snapshots/routes.h"

namespace ormavel::daemon::state::testing {
namespace {

using cloudsim::ScriptedFault;
// The route pattern under which the simulator records list requests; it is used both to script
// faults and to filter recorded requests.
const std::string kListRoute = "/backup-sets/:set_id/snapshots";

// Builds a UTC time spaced by minutes from an index. For example, i = 75 gives 75/60 = 1 and 75%60
// = 15, so "2025-01-01T01:15:00Z". The padding keeps text order equal to time order for i below
// 1440.
std::string time_of(int i) { return fmt::format("2025-01-01T{:02}:{:02}:00Z", i / 60, i % 60); }

TEST(SnapshotList, CloudPagesAreJoinedInTheServiceOrder) {
  RouteFixture r;
  ASSERT_TRUE(r.cloud.sim);
  const std::string set = r.cloud.add_set(core::crypto::cmk_id(key_of(1)));
  std::vector<std::string> ids;
  // ids[i] is the point created at time_of(i).
  for (int i = 0; i < 101; ++i) ids.push_back(r.cloud.add_restore_point(set, time_of(i), fmt::format("l{}", i)));
  r.set_plans({local_plan("p1", set, "Mine")});
  r.cloud.sim->clear_requests();

  const auto answer = r.call("GET", "/api/backup-sets/p1/snapshots");
  ASSERT_EQ(answer.status, 200u) << answer.body;
  auto listed = core::json::from_text<std::vector<snapshots::Snapshot>>(answer.body);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 101u);
  for (int i = 0; i < 101; ++i) {
    // Newest first, as the service serves them.
    const auto& point = (*listed)[static_cast<std::size_t>(i)];
    // Position 0 holds ids[100], the newest, and position 100 holds ids[0].
    EXPECT_EQ(point.id, ids[static_cast<std::size_t>(100 - i)]);
    EXPECT_EQ(point.created_at, time_of(100 - i));
    EXPECT_EQ(point.backup_set_name, "Mine");
    EXPECT_EQ(point.backup_set_id, set);
  }
  const auto pages = r.cloud.sim->requests_to("GET", kListRoute);
  // 101 points at a page size of 100 take two requests. The first page holds ids[100] down to
  // ids[1], so the second page's cursor is the created_at and id of ids[1].
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].target, "/api/v1/backup-sets/" + set + "/snapshots?limit=100");
  EXPECT_EQ(pages[1].target, "/api/v1/backup-sets/" + set + "/snapshots?limit=100&before=" +
                                 core::api::encode_uri_component(time_of(1)) + "&before_id=" + ids[1]);
}

TEST(SnapshotList, SourcesAndFailures) {
  struct Case {
    const char* name;
    bool with_tokens;
    std::optional<std::string> remote;  // of the local plan "p1"; "" for no local plan
    std::string path_id;
    std::function<void(RouteFixture&)> arrange;
    unsigned status;
    std::string body;  // exact, or the prefix of a text answer
    std::optional<std::string> cloud_target;
    bool info_logged = false;
  };
  // Local records come newest first, and the folder without meta.json is left out.
  const std::string local_json =
      R"([{"id":"new","backup_set_id":"p1","backup_set_name":"Local plan","created_at":"2025-02-01T00:00:00+00:00","total_size":10,"file_count":2,"status":"complete"},)"
      R"({"id":"old","backup_set_id":"p1","backup_set_name":"Local plan","created_at":"2025-01-01T00:00:00+00:00","total_size":10,"file_count":2,"status":"complete"}])";
  auto nothing = [](RouteFixture&) {};
  const std::vector<Case> cases = {
      {"local plan without a cloud id, signed in", true, std::nullopt, "p1", nothing, 200, local_json, std::nullopt, true},
      {"linked plan while signed out", false, "remote", "p1", nothing, 200, local_json, std::nullopt},
      {"unknown id while signed out", false, "", "other", nothing, 200, "[]", std::nullopt},
      {"unknown id signed in asks the cloud with it as one segment", true, "", "a/b?c", nothing, 404,
       "Backup set not found", "/api/v1/backup-sets/a%2Fb%3Fc/snapshots?limit=100"},
      {"subscription required", true, "remote", "p1",
       [](RouteFixture& r) { r.cloud.sim->add_fault(ScriptedFault::answer("GET", kListRoute, 402, "{}")); }, 402,
       R"({"code":"subscription_required","message":"Active subscription required"})",
       "/api/v1/backup-sets/remote/snapshots?limit=100"},
      {"service unreachable", true, "remote", "p1", [](RouteFixture& r) { r.cloud.sim->stop(); }, 502,
       "list_snapshots remote call failed: HTTP error: ", std::nullopt},
      {"stats left out count as zero", true, "remote", "p1",
       [](RouteFixture& r) {
         // A record carrying only an id: missing numbers become 0 and missing texts empty, while
         // the plan name is taken from the local plan.
         r.cloud.sim->add_fault(ScriptedFault::answer("GET", kListRoute, 200, R"({"data":[{"id":"x"}]})"));
       },
       200,
       R"([{"id":"x","backup_set_id":"","backup_set_name":"Local plan","created_at":"","total_size":0,"file_count":0,"status":""}])",
       "/api/v1/backup-sets/remote/snapshots?limit=100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RouteFixture r(c.with_tokens);
    ASSERT_TRUE(r.cloud.sim);
    // An empty string means no local plan. std::nullopt compares unequal to "", so that case still
    // adds a plan, just one without a remote id.
    if (c.remote != "") r.set_plans({local_plan("p1", c.remote)});
    r.add_local("p1", "old", "2025-01-01T00:00:00+00:00");
    r.add_local("p1", "new", "2025-02-01T00:00:00+00:00");
    // A folder with no meta.json, which must never appear in a listing.
    fs::create_directories(r.snapshots() / "p1" / "no-meta");
    c.arrange(r);
    LogCapture log;
    const auto answer = r.call("GET", "/api/backup-sets/" + core::api::encode_uri_component(c.path_id) + "/snapshots");
    EXPECT_EQ(answer.status, c.status);
    // 200 and 402 bodies are compared whole. Other statuses are compared only by prefix, because
    // the error text after it varies, and they must be plain text.
    if (c.status == 200 || c.status == 402) {
      EXPECT_EQ(answer.body, c.body);
    } else {
      EXPECT_TRUE(answer.body.starts_with(c.body)) << answer.body;
      EXPECT_EQ(api_test::header_of(answer, "content-type"), "text/plain; charset=utf-8");
    }
    // Each cloud case fits in one page, so exactly one request is expected. A 200 with no cloud
    // target means the answer came from local records without asking the cloud at all.
    if (c.cloud_target) {
      const auto asked = r.cloud.sim->requests();
      ASSERT_EQ(asked.size(), 1u);
      EXPECT_EQ(asked[0].target, *c.cloud_target);
    } else if (c.status == 200) {
      EXPECT_TRUE(r.cloud.sim->requests().empty());
    }
    const std::string info = "Backup set p1 has no remote_backup_set_id; falling back to local metadata";
    const auto messages = log.messages();
    // The fallback message is logged only when a signed-in user lists a plan lacking a remote id.
    // Signed-out listings stay silent.
    EXPECT_EQ(std::find(messages.begin(), messages.end(), info) != messages.end(), c.info_logged);
    if (c.path_id == "other") {
      // Listing an unknown id locally still leaves a snapshots folder named after it.
      EXPECT_TRUE(fs::is_directory(r.snapshots() / "other"));
    }
  }
}

TEST(SnapshotLocalStore, RecordsRoundTripAndUnreadableOnesAreSkipped) {
  RouteFixture r(false);
  const fs::path dir = r.add_local("p1", "s1", "2025-01-01T00:00:00+00:00");
  auto read = snapshots::read_snapshot_metadata(dir);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->roots, (std::vector<store::SnapshotRoot>{{"Docs", "/home/me/Docs"}}));
  // A record without roots, one with an extra key, and a link to another plan's folder.
  write_file(r.snapshots() / "p1" / "s2" / "meta.json",
             R"({"id":"s2","backup_set_id":"p1","backup_set_name":"n","created_at":"c","total_size":1,"file_count":1,"status":"complete"})");
  write_file(r.snapshots() / "p1" / "s3" / "meta.json",
             R"({"id":"s3","backup_set_id":"p1","backup_set_name":"n","created_at":"2026","total_size":1,"file_count":1,"status":"complete","roots":[],"extra":1})");
  fs::create_directories(r.snapshots() / "p2");
  // p2 holds only a link to p1's folder, and p2 lists nothing, so the link is not followed.
  fs::create_directory_symlink(r.snapshots() / "p1", r.snapshots() / "p2" / "linked");
  auto listed = snapshots::list_snapshot_metadata(*r.app, "p1");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  // Sorting is by created_at text, descending: "2026" sorts above "2025-01-01T00:00:00+00:00", so
  // s3 comes first.
  EXPECT_EQ((*listed)[0].id, "s3");
  EXPECT_EQ((*listed)[1].id, "s1");
  EXPECT_EQ(snapshots::list_snapshot_metadata(*r.app, "p2")->size(), 0u);
  // Empty ids, dot segments, separators and a colon all give an empty list and no record, so no
  // lookup climbs out of the snapshots folder.
  for (const char* id : {"", ".", "..", "a/b", "a\\b", "c:d"}) {
    EXPECT_TRUE(snapshots::list_snapshot_metadata(*r.app, id)->empty()) << id;
    // The lookup succeeds but holds nothing; the outer value is the success and the inner one is
    // the record.
    EXPECT_FALSE(*snapshots::find_local_snapshot(*r.app, id)) << id;
  }
  auto found = snapshots::find_local_snapshot(*r.app, "s1");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->dir, dir);
  // An unreadable record is not found by id either.
  EXPECT_FALSE(*snapshots::find_local_snapshot(*r.app, "s2"));
}

TEST(SnapshotBrowse, PathNormalisation) {
  using Parts = std::vector<std::string>;
  // Doubled, leading and trailing slashes and "." segments drop out, and an inner backslash splits
  // like a slash. "..", a drive prefix, a leading backslash and a share path are refused with
  // nullopt.
  const std::vector<std::pair<std::string, std::optional<Parts>>> cases = {
      {"", Parts{}},
      {"/", Parts{}},
      {"///", Parts{}},
      {"/Documents/2024/", Parts{"Documents", "2024"}},
      {"Documents\\2024", Parts{"Documents", "2024"}},
      {"a/./b", Parts{"a", "b"}},
      {"a//b", Parts{"a", "b"}},
      {"a/../b", std::nullopt},
      {"..", std::nullopt},
      {"C:\\x", std::nullopt},
      {"C:x", std::nullopt},
      {"/C:", std::nullopt},
      {"\\x", std::nullopt},
      {"\\\\server\\share", std::nullopt},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(snapshots::normalize_browse_path(path), expected) << path;
}

// Parses entries and returns their names in order. A body that fails to parse records a failure
// and gives no names.
std::vector<std::string> names_of(const std::string& body) {
  auto entries = core::json::from_text<std::vector<snapshots::FileEntry>>(body);
  EXPECT_TRUE(entries) << body;
  std::vector<std::string> names;
  for (const auto& e : entries.value_or(std::vector<snapshots::FileEntry>{})) names.push_back(e.name);
  return names;
}

TEST(SnapshotBrowse, LocalFolder) {
  RouteFixture r(false);
  const fs::path data = r.add_local("p1", "s1", "2025-01-01T00:00:00+00:00") / "data";
  for (const char* f : {"b", "A", "c"}) write_file(data / f, "12345");
  fs::create_directories(data / "z");
  fs::create_directories(data / "Documents" / "2024");
  write_file(data / "Documents" / "2024" / "tax.pdf", "abc");
  // A record with no data folder, which browsing must answer with 404.
  r.add_local("p1", "bare", "2025-01-01T00:00:00+00:00");

  auto root = r.call("POST", "/api/snapshots/s1/browse", R"({"path":"/"})");
  ASSERT_EQ(root.status, 200u) << root.body;
  // Folders come first, then files, each in byte order: "Documents" before "z", and "A" before
  // "b".
  EXPECT_EQ(names_of(root.body), (std::vector<std::string>{"Documents", "z", "A", "b", "c"}));

  auto nested = r.call("POST", "/api/snapshots/s1/browse", R"({"path":"Documents\\2024"})");
  ASSERT_EQ(nested.status, 200u);
  auto entries = core::json::from_text<std::vector<snapshots::FileEntry>>(nested.body).value();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].path, "/Documents/2024/tax.pdf");
  EXPECT_EQ(entries[0].size, 3u);
  // Local entries carry a modified time in UTC offset form and never a file_id.
  EXPECT_TRUE(entries[0].modified && entries[0].modified->ends_with("+00:00"));
  EXPECT_EQ(entries[0].file_id, std::nullopt);
  auto folder = core::json::from_text<std::vector<snapshots::FileEntry>>(
                    r.call("POST", "/api/snapshots/s1/browse", R"({"path":""})").body)
                    .value();
  EXPECT_EQ(folder[0].path, "/Documents");
  // Folders report a size of 0.
  EXPECT_EQ(folder[0].size, 0u);

  // "b" is a file, so browsing it is refused with 400. A path that does not exist gives 404, and a
  // path that is not a string gives 422.
  const std::vector<std::pair<std::string, unsigned>> refusals = {
      {R"({"path":"a/../b"})", 400}, {R"({"path":"C:"})", 400},   {R"({"path":"\\x"})", 400},
      {R"({"path":"b"})", 400},      {R"({"path":"nope"})", 404}, {R"({"path":7})", 422},
  };
  for (const auto& [body, status] : refusals) {
    const auto answer = r.call("POST", "/api/snapshots/s1/browse", body);
    EXPECT_EQ(answer.status, status) << body;
  }
  EXPECT_EQ(r.call("POST", "/api/snapshots/missing/browse", R"({"path":"/"})").status, 404u);
  EXPECT_EQ(r.call("POST", "/api/snapshots/bare/browse", R"({"path":"/"})").status, 404u);
  // The path is checked before the snapshot is looked up, so a bad path on a missing snapshot
  // gives 400, not 404.
  EXPECT_EQ(r.call("POST", "/api/snapshots/missing/browse", R"({"path":".."})").status, 400u);
}

TEST(SnapshotBrowse, CloudTree) {
  const std::string tree =
      R"({"path":"/Documents/2024","entries":[{"name":"b","type":"file","size":3,"mtime":"2025-01-01T00:00:00Z","file_id":"f1"},)"
      R"({"name":"a","type":"file"},{"name":"Z","type":"directory","children":[{"name":"x","type":"file"}]},{"name":"É","type":"link"}]})";
  const std::string route = "/snapshots/:snapshot_id/tree";
  RouteFixture r;
  ASSERT_TRUE(r.cloud.sim);
  r.cloud.sim->add_fault(ScriptedFault::answer("GET", route, 200, tree));
  auto answer = r.call("POST", "/api/snapshots/p%201/browse", R"({"path":"/Documents/2024/"})");
  ASSERT_EQ(answer.status, 200u) << answer.body;
  // Folders come first, then files in byte order, so "É" sorts after "b". The link counts as a
  // file and Z's children are not listed. A missing size becomes 0 and a missing mtime or file_id
  // becomes null. Each path is the request path without its trailing slash plus the name.
  EXPECT_EQ(answer.body,
            R"([{"path":"/Documents/2024/Z","name":"Z","is_dir":true,"size":0,"modified":null,"file_id":null},)"
            R"({"path":"/Documents/2024/a","name":"a","is_dir":false,"size":0,"modified":null,"file_id":null},)"
            R"({"path":"/Documents/2024/b","name":"b","is_dir":false,"size":3,"modified":"2025-01-01T00:00:00Z","file_id":"f1"},)"
            R"({"path":"/Documents/2024/É","name":"É","is_dir":false,"size":0,"modified":null,"file_id":null}])");
  r.cloud.sim->add_fault(ScriptedFault::answer("GET", route, 402, "{}"));
  // "///" normalises to the root, so the tree is asked for "/".
  EXPECT_EQ(r.call("POST", "/api/snapshots/p%201/browse", R"({"path":"///"})").body,
            R"({"code":"subscription_required","message":"Active subscription required"})");
  r.cloud.sim->add_fault(ScriptedFault::answer("GET", route, 500, "down"));
  const auto failed = r.call("POST", "/api/snapshots/p%201/browse", R"({"path":""})");
  EXPECT_EQ(failed.status, 502u);
  // A 500 from the service becomes 502, with the service's body after a fixed prefix.
  EXPECT_EQ(failed.body, "Could not open this recovery point: Server error: down");
  const auto asked = r.cloud.sim->requests_to("GET", route);
  ASSERT_EQ(asked.size(), 3u);
  // The snapshot id reaches the cloud still encoded once, and the browse path goes in the query
  // with its slashes encoded.
  EXPECT_EQ(asked[0].target, "/api/v1/snapshots/p%201/tree?path=%2FDocuments%2F2024");
  EXPECT_EQ(asked[1].target, "/api/v1/snapshots/p%201/tree?path=%2F");
}

TEST(SnapshotDelete, DeletesInTheCloudThenLocally) {
  RouteFixture r;
  ASSERT_TRUE(r.cloud.sim);
  const std::string set = r.cloud.add_set(core::crypto::cmk_id(key_of(1)));
  const std::string point = r.cloud.add_restore_point(set, "2025-01-01T00:00:00Z", "l1");
  const fs::path local = r.add_local("p1", point, "2025-01-01T00:00:01+00:00", "Docs");
  auto plans = std::vector{local_plan("p1", set), local_plan("p2", std::nullopt)};
  // Both plans get a manifest hash. After the delete, every plan's hash is cleared, p2's too
  // although it has no remote id, and the saved registry no longer contains it.
  for (auto& p : plans) p.last_manifest_hash = "h";
  r.set_plans(plans);

  const auto answer = r.call("DELETE", "/api/snapshots/" + point);
  EXPECT_EQ(answer.status, 204u) << answer.body;
  EXPECT_TRUE(answer.body.empty());
  EXPECT_FALSE(r.cloud.sim->model().get_restore_point(r.cloud.access_token, point));
  EXPECT_FALSE(fs::exists(local));
  for (const auto& p : r.app->backup_sets_copy()) EXPECT_EQ(p.last_manifest_hash, std::nullopt);
  EXPECT_EQ(read_file(r.fx.profile(r.profile) / "backup_sets.json").find("\"h\""), std::string::npos);
  const auto activities = r.app->fields().activities.get();
  ASSERT_EQ(activities.size(), 1u);
  EXPECT_EQ(activities[0].activity_type, "snapshot_deleted");
  // The time and plan name come from the local record (00:00:01 and "Docs"), not from the cloud
  // point (00:00:00Z).
  EXPECT_EQ(activities[0].message, "Deleted restore point from 2025-01-01T00:00:01+00:00");
  EXPECT_EQ(activities[0].backup_set_name, "Docs");
  EXPECT_EQ(activities[0].params, (std::map<std::string, std::string>{{"plan", "Docs"}, {"created", "2025-01-01T00:00:01+00:00"}}));
}

TEST(SnapshotDelete, RefusalsAndFailures) {
  struct Case {
    const char* name;
    std::function<void(RouteFixture&)> arrange;
    std::string id;
    unsigned status;
    std::string body;  // exact, or the prefix for 502
    bool cloud_asked;
    bool plans_saved;
  };
  const std::vector<Case> cases = {
      {"unknown to the service and not held locally", [](RouteFixture&) {}, "gone", 204, "", true, true},
      {"protected restore point", [](RouteFixture& r) {
         r.cloud.sim->add_fault(ScriptedFault::answer("DELETE", "/snapshots/:snapshot_id", 409,
                                                      R"({"code":"snapshot_immutable"})"));
       }, "s1", 502, R"(Server error: HTTP 409: {"code":"snapshot_immutable"})", true, false},
      {"subscription required", [](RouteFixture& r) {
         r.cloud.sim->add_fault(ScriptedFault::answer("DELETE", "/snapshots/:snapshot_id", 402, "{}"));
       }, "s1", 402, R"({"code":"subscription_required","message":"Active subscription required"})", true, false},
      {"operation running", [](RouteFixture& r) { r.app->set_current_operation(OperationStatus{"backup"}); }, "s1",
       409, R"({"code":"operation_busy","message":"Operation in progress"})", false, false},
      {"not verified, even while busy", [](RouteFixture& r) {
         r.app->set_current_operation(OperationStatus{"backup"});
         r.app->fields().verified = false;
       }, "s1", 401, "Subscriber not verified", false, false},
      {"signed out", [](RouteFixture& r) { r.app->fields().access_token_cell->set(std::nullopt); }, "s1", 401,
       "Not authenticated", false, false},
      {"climbing id", [](RouteFixture&) {}, "..", 404, "", false, false},
      {"id with a slash", [](RouteFixture&) {}, "a%2Fb", 404, "", false, false},
      {"id with a colon", [](RouteFixture&) {}, "a:b", 404, "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RouteFixture r;
    ASSERT_TRUE(r.cloud.sim);
    const fs::path local = r.add_local("p1", "s1", "2025-01-01T00:00:00+00:00");
    c.arrange(r);
    r.cloud.sim->clear_requests();
    const auto answer = r.call("DELETE", "/api/snapshots/" + c.id);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    // Every non-empty body, the 402 JSON one included, is served as plain text.
    if (!c.body.empty()) {
      EXPECT_EQ(api_test::header_of(answer, "content-type"), "text/plain; charset=utf-8");
    }
    EXPECT_EQ(!r.cloud.sim->requests().empty(), c.cloud_asked);
    EXPECT_EQ(fs::exists(r.fx.profile(r.profile) / "backup_sets.json"), c.plans_saved);
    // s1 survives every case: refused or failed deletes leave it, and "gone" names another point.
    // No case logs an activity.
    EXPECT_TRUE(fs::exists(local));
    EXPECT_TRUE(r.app->fields().activities.get().empty());
  }
}

TEST(OtherDeviceSets, PlansNotLinkedHereWithTheirKeys) {
  const MasterKey in_store = key_of(1), imported = key_of(2), in_memory = key_of(3), elsewhere = key_of(4);
  auto plan = [](std::string id, std::optional<MasterKey> key, std::string device) {
    // The key id comes from cmk_id, and the device part is added just before the closing brace.
    std::string text = fmt::format(R"({{"id":"{}","name":"N{}","paths":["C:\\{}"],"last_snapshot_at":"2025-01-01T00:00:00Z")", id, id, id);
    if (key) text += fmt::format(R"(,"client_master_key_id":"{}")", core::crypto::cmk_id(*key));
    return text + device + "}";
  };
  // "linked" is held by local plan p1 and "gone" is marked deleted, so neither is listed. has_key
  // is true when the key sits in the cloud key store, in this profile's secure store or in memory.
  const std::string plans =
      "{\"data\":[" + plan("linked", in_store, "") + "," + plan("none", std::nullopt, "") + "," +
      plan("store", in_store, R"(,"device":{"id":"d","name":"Laptop","platform":"windows"})") + "," +
      plan("imported", imported, R"(,"device":{"id":"d","name":"Laptop"})") + "," +
      plan("memory", in_memory, "") + "," + plan("lost", elsewhere, "") + "," +
      // Deleted everywhere: the service still lists it so that no device adopts it again.
      plan("gone", in_store, R"(,"status":"deleted")") + "]}";
  RouteFixture r;
  ASSERT_TRUE(r.cloud.sim);
  r.cloud.deposit(in_store);
  r.cloud.sim->add_fault(ScriptedFault::answer("GET", "/backup-sets", 200, plans));
  r.set_plans({local_plan("p1", "linked")});
  r.app->fields().master_key.set(in_memory);
  ASSERT_TRUE(r.fx.secure->store_subscriber_cmk(r.profile + "-key-" + core::crypto::cmk_id(imported), imported.bytes()));
  // The same key id under another profile does not count.
  ASSERT_TRUE(r.fx.secure->store_subscriber_cmk(user_profile("u2") + "-key-" + core::crypto::cmk_id(elsewhere),
                                                elsewhere.bytes()));

  const auto answer = r.call("GET", "/api/other-device-sets");
  ASSERT_EQ(answer.status, 200u) << answer.body;
  auto listed = core::json::from_text<std::vector<snapshots::OtherDeviceSet>>(answer.body).value();
  std::vector<std::pair<std::string, bool>> keys;
  for (const auto& s : listed) keys.emplace_back(s.id, s.has_key);
  // The service's order is kept. "lost" has its key only under another profile, so has_key is
  // false.
  EXPECT_EQ(keys, (std::vector<std::pair<std::string, bool>>{
                      {"none", false}, {"store", true}, {"imported", true}, {"memory", true}, {"lost", false}}));
  EXPECT_EQ(listed[0].device_name, "");
  // A plan without a device gives an empty name and a null platform. A device without a platform
  // also gives null.
  EXPECT_EQ(listed[0].device_platform, std::nullopt);
  EXPECT_EQ(listed[1].device_platform, "windows");
  EXPECT_EQ(listed[1].paths, std::vector<std::string>{"C:\\store"});
  EXPECT_EQ(listed[2].device_name, "Laptop");
  EXPECT_EQ(listed[2].device_platform, std::nullopt);
  EXPECT_EQ(listed[2].last_backup, "2025-01-01T00:00:00Z");
  // The null platform is written out as null rather than left out.
  EXPECT_TRUE(answer.body.find(R"("device_platform":null)") != std::string::npos);
}

TEST(OtherDeviceSets, Failures) {
  struct Case {
    const char* name;
    std::function<void(RouteFixture&)> arrange;
    unsigned status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"malformed key in the store",
       [](RouteFixture& r) {
         // A key entry that fails the master key check turns the whole listing into a 502 server
         // error.
         r.cloud.sim->add_fault(ScriptedFault::answer("GET", "/keys", 200, R"({"data":[{"key_id":"k","key":"AAAA"}]})"));
       },
       502, "Server error: The server returned a malformed master key"},
      {"key store not found", [](RouteFixture& r) { r.cloud.sim->add_fault(ScriptedFault::answer("GET", "/keys", 404, "no")); },
       502, "Not found: no"},
      {"plan list subscription", [](RouteFixture& r) { r.cloud.sim->add_fault(ScriptedFault::answer("GET", "/backup-sets", 402)); },
       402, R"({"code":"subscription_required","message":"Active subscription required"})"},
      {"signed out", [](RouteFixture& r) { r.app->fields().refresh_token_cell->set(std::nullopt); }, 401,
       "Not authenticated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RouteFixture r;
    ASSERT_TRUE(r.cloud.sim);
    c.arrange(r);
    const auto answer = r.call("GET", "/api/other-device-sets");
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    // Every failure, the 402 JSON body included, is served as plain text.
    EXPECT_EQ(api_test::header_of(answer, "content-type"), "text/plain; charset=utf-8");
  }
}

}  // namespace
}  // namespace ormavel::daemon::state::testing
