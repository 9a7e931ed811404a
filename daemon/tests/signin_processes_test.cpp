// A device sign-in through the two programs as a user meets them.
#include <fmt/format.h>

#include <thread>

#include "process_test_support.h"

namespace {

using namespace process_test;

// Walks a device sign-in end to end. Start hands out a device code and a user code. A poll before
// approval reports pending, approval of the user code turns the next poll to approved, and the
// status route then shows the signed-in user.
TEST(SignInProcesses, ApprovedInTheBrowserThenSignedIn) {
  const char* bus = TwoPrograms::session_bus();
  // The secure store needs a session bus, so without one the test is skipped rather than failed.
  if (bus == nullptr) GTEST_SKIP() << "no session bus for the secure store";
  TwoPrograms p;
  p.start(bus, "ormavel.signin-processes");
  // An empty base means the daemon never came up to answer, and every call below would fail.
  ASSERT_FALSE(p.base.empty());

  const auto started = p.call("POST", "/api/auth/start", "{}");
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string device_code = field(started.body, "device_code");
  // A poll before approval must answer pending rather than an error, so the same device code can
  // be polled again.
  EXPECT_EQ(field(p.call("POST", "/api/auth/poll", R"({"device_code":")" + device_code + R"("})").body, "status"),
            "pending");

  // Approval goes by the user code, while polling goes by the device code; both come from the same
  // start answer.
  p.approve(field(started.body, "user_code"));

  const auto polled = p.call("POST", "/api/auth/poll", R"({"device_code":")" + device_code + R"("})");
  EXPECT_EQ(field(polled.body, "status"), "approved") << polled.body;
  const auto status = p.call("GET", "/api/status");
  auto parsed = json::parse(status.body);
  // The user object is turned back into text so that field can read its email.
  ASSERT_TRUE(parsed && parsed->find("user"));
  EXPECT_EQ(field(json::to_text(*parsed->find("user")), "email"), "user@example.test");
  EXPECT_NE(status.body.find(R"("authenticated":true)"), std::string::npos) << status.body;
}

TEST(SignInProcesses, OrganisationPolicyBecomesAMandatedPlanAfterSignIn) {
  const char* bus = TwoPrograms::session_bus();
  if (bus == nullptr) GTEST_SKIP() << "no session bus for the secure store";
  TwoPrograms p;
  p.start(bus, "ormavel.signin-processes");
  ASSERT_FALSE(p.base.empty());

  const auto added = p.control("subscribers", R"({"type":"organization","name":"Acme","email":"it@acme.test"})");
  ASSERT_EQ(added.status, 200) << added.body;
  // Each put sends the same policy with the given version, so the second put, with a higher
  // version, is a change the device can pick up.
  const auto put_policy = [&](int version) {
    return p.control("org-policies", R"({"id":"finance","name":"Finance","organization_id":")" +
                                         field(added.body, "subscriber_id") + R"(","version":)" +
                                         std::to_string(version) + R"(,"rules":[{"path":"C:\\Finance"}]})");
  };
  ASSERT_EQ(put_policy(1).status, 204);
  const auto started = p.call("POST", "/api/auth/start", "{}");
  ASSERT_EQ(started.status, 200) << started.body;
  p.approve(field(started.body, "user_code"));
  const auto polled =
      p.call("POST", "/api/auth/poll", R"({"device_code":")" + field(started.body, "device_code") + R"("})");
  EXPECT_EQ(field(polled.body, "status"), "approved") << polled.body;
  // Also as an event to the device, should the loop's first reconcile have come before the sign-in was verified.
  ASSERT_EQ(put_policy(2).status, 204);

  // The policy loop reconciles once it sees the sign-in; its plan lands in the profile's registry.
  std::string registry;
  // Polls the registry file for up to 40 seconds. The loop ends as soon as the plan id shows up;
  // on the deadline the parse below reports whatever was last read.
  for (auto deadline = std::chrono::steady_clock::now() + 40s;
       registry.find("orgpol-finance") == std::string::npos && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);
    std::error_code ec;
    // The profile folder's name is not known here, so every subscriber folder is read, and the
    // last one read wins. The error code keeps a folder the daemon has not made yet from throwing.
    for (const auto& profile : std::filesystem::directory_iterator(p.dir / "data" / "subscribers", ec)) {
      registry = read_text(profile.path() / "backup_sets.json");
    }
  }
  auto parsed = json::parse(registry);
  ASSERT_TRUE(parsed) << registry << read_text(p.daemon->output());
  const json::Value* plans = parsed->find("backup_sets");
  // Exactly one plan: putting the policy twice must not add a second plan.
  ASSERT_TRUE(plans && plans->array() && plans->array()->size() == 1) << registry;
  const std::string plan = json::to_text(plans->array()->front());
  EXPECT_EQ(field(plan, "id"), "orgpol-finance");
  EXPECT_EQ(field(plan, "name"), "[Org] Finance");
  EXPECT_EQ(field(plan, "status"), "active");
  EXPECT_NE(registry.find(R"("is_org_mandated": true)"), std::string::npos) << registry;
}

// The sync's token refresh waits on a held service; the routes that take the
// transition lock answer meanwhile, and the refresh completes once released.
TEST(SignInProcesses, HeldTokenRefreshLeavesTheRoutesFree) {
  const char* bus = TwoPrograms::session_bus();
  if (bus == nullptr) GTEST_SKIP() << "no session bus for the secure store";
  TwoPrograms p;
  p.start(bus, "ormavel.signin-processes");
  ASSERT_FALSE(p.base.empty());
  sign_in(p);
  // sign_in asserts inside itself, and a fatal assert in a helper only leaves the helper, so the
  // test checks here and stops.
  if (HasFatalFailure()) return;

  const auto folder = p.dir / "Docs";
  std::filesystem::create_directories(folder);
  write_text(folder / "a.txt", "some text");
  const auto plan_body = [&](std::string_view name) {
    return fmt::format(R"({{"name":"{}","paths":["{}"],"exclude_patterns":[],"schedule_type":"manual",)"
                       R"("run_missed_schedule":false,"retention_days":30}})",
                       name, folder.string());
  };
  const auto created = p.call("POST", "/api/backup-sets", plan_body("Docs"));
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = field(created.body, "id");

  // The device lookup answers 401, which sends the sync into a token refresh. The simulator then
  // holds that refresh call until it is released.
  ASSERT_EQ(p.control("faults", R"({"method":"GET","route":"/device/me","status":401})").status, 204);
  ASSERT_EQ(p.control("faults", R"({"kind":"hold","method":"POST","route":"/auth/refresh"})").status, 204);
  http::Response synced;
  // The sync blocks until the refresh is released, so it runs on its own thread with its own
  // client.
  std::thread sync([&] {
    http::Client own;
    http::Request request;
    request.method = "POST";
    request.url = p.base + "/api/status/sync";
    request.headers.set("x-ormavel-ui-token", p.token);
    if (auto answer = own.send(request)) synced = std::move(*answer);
  });
  bool refresh_held = false;
  // Waits until the simulator reports one held request, so that the calls below surely run while
  // the refresh is out.
  for (auto deadline = std::chrono::steady_clock::now() + 20s; !refresh_held && std::chrono::steady_clock::now() < deadline;) {
    refresh_held = p.control("GET", "faults/held", {}).body == R"({"held":1})";
    if (!refresh_held) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(refresh_held);

  // A route stuck behind the refresh would wait for the release, and the
  // short limit of these calls turns that into a failure.
  http::Client quick;
  const auto call = [&](std::string method, std::string path, std::string body) {
    http::Request request;
    request.method = std::move(method);
    request.url = p.base + path;
    request.headers.set("x-ormavel-ui-token", p.token);
    if (!body.empty()) request.headers.set("Content-Type", "application/json");
    request.body = std::move(body);
    request.timeout = 2s;
    auto answer = quick.send(request);
    EXPECT_TRUE(answer) << path << ": " << (answer ? "" : answer.error().message());
    return answer.value_or(http::Response{});
  };
  EXPECT_EQ(call("PUT", "/api/backup-sets/" + id, plan_body("Papers")).status, 200);
  EXPECT_EQ(call("POST", "/api/backup-sets/" + id + "/run", {}).status, 202);
  EXPECT_EQ(call("GET", "/api/status", {}).status, 200);
  // The held count still at 1 shows that the three calls above were answered while the refresh was
  // outstanding.
  EXPECT_EQ(p.control("GET", "faults/held", {}).body, R"({"held":1})") << "the refresh is still out";

  ASSERT_EQ(p.control("faults/release", {}).status, 204);
  // The thread must be joined before synced is read, since it writes that value.
  sync.join();
  EXPECT_EQ(synced.status, 200);
  EXPECT_NE(synced.body.find(R"("authenticated":true)"), std::string::npos) << synced.body;
  ASSERT_TRUE(wait_until_idle(p));
  // The run accepted with 202 above has to finish as a completed backup once the daemon is idle.
  EXPECT_EQ(newest_activity(p), "backup_completed") << p.call("GET", "/api/activity?limit=5").body;
}

}  // namespace
