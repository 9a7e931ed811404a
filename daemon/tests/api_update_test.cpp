/*
 * Covers the update routes. /api/update/prepare either refuses or raises update_installing: 409
 * with a code when an operation runs, 409 with no body while a device sign-in is still waiting,
 * and 500 when held tokens cannot be saved for the active profile. Otherwise it answers 204 and
 * saves any tokens to the credentials file. While the flag is up, sync, cancel, activity and
 * settings answer 503, status stays open and the operation gate refuses starts. /api/update/resume
 * lowers the flag.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "api/handlers/status.h"
#include "api_handlers_test_support.h"
#include "log_capture.h"
#include "store/credentials.h"

namespace ormavel::daemon::api {
namespace {

using namespace api_test;
using namespace std::chrono_literals;
using state::testing::sign_in;
using state::testing::user_profile;

TEST(ApiUpdatePrepare, RefusesOrRaisesTheFlag) {
  enum class Pending { None, Waiting, Expired };
  struct Case {
    const char* name;
    bool running;
    Pending pending;
    bool signed_in;          // tokens held for the active profile
    bool foreign_tokens;     // the tokens belong to another profile: saving fails
    unsigned status;
    std::string body;
  };
  // A running operation is reported before a waiting sign-in. An expired sign-in is dropped and
  // does not block the update. A save failure answers 500, records a state error and logs it.
  const std::vector<Case> cases = {
      {"nothing held", false, Pending::None, false, false, 204, ""},
      {"an operation runs", true, Pending::None, false, false, 409, R"({"code":"operation_busy"})"},
      {"busy is told before a waiting sign-in", true, Pending::Waiting, false, false, 409,
       R"({"code":"operation_busy"})"},
      {"a sign-in waits", false, Pending::Waiting, false, false, 409, ""},
      {"an expired sign-in is dropped", false, Pending::Expired, false, false, 204, ""},
      {"the sign-in is saved", false, Pending::None, true, false, 204, ""},
      {"the sign-in cannot be saved", false, Pending::None, true, true, 500, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandlerFixture fx;
    auto& f = fx.app.fields();
    if (c.running) f.current_operation.set(state::OperationStatus{.operation_type = "backup"});
    if (c.pending != Pending::None) {
      const auto now = fx.clock.steady_now();
      // An expiry equal to the current clock counts as expired, while now + 1s still waits.
      f.pending_device_auth.set(state::PendingDeviceAuth{"code", c.pending == Pending::Expired ? now : now + 1s});
    }
    if (c.signed_in) {
      sign_in(fx.app, user_profile());
      f.access_token_cell->set("access");
      f.refresh_token_cell->set("refresh");
      // Tying the tokens to another profile makes saving them for the active profile fail, which
      // is the only route to 500 here.
      if (c.foreign_tokens) fx.app.set_token_profile(user_profile("u2"));
    }
    LogCapture log;

    auto answer = fx.call("POST", "/api/update/prepare");
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(header_of(answer, "content-type"), c.body.empty() ? "" : "application/json");
    // The flag is raised exactly for the 204 answers; every refusal leaves it down.
    EXPECT_EQ(f.update_installing.load(), c.status == 204);
    EXPECT_EQ(f.pending_device_auth.get().has_value(), c.pending == Pending::Waiting);
    auto credentials = store::credentials_path(fx.config);
    ASSERT_TRUE(credentials);
    // The credentials file is written only when the tokens belong to the active profile.
    EXPECT_EQ(std::filesystem::exists(*credentials), c.signed_in && !c.foreign_tokens);
    if (c.status == 500) {
      const auto error = fx.app.state_error();
      ASSERT_TRUE(error);
      EXPECT_EQ(log.messages(),
                std::vector<std::string>{"Update refused, credentials could not be persisted: " + *error});
    } else {
      EXPECT_EQ(fx.app.state_error(), std::nullopt);
    }
  }
}

// Resume with no update pending still answers 204. Prepare twice answers 204 both times. The four
// closed routes answer 503 while the flag is up and 200 after resume, and the resume answer
// carries no body and no headers.
TEST(ApiUpdatePrepare, UpdateModeClosesTheOtherRoutesUntilResume) {
  HandlerFixture fx;
  auto& flag = fx.app.fields().update_installing;
  auto resumed = fx.call("POST", "/api/update/resume");
  EXPECT_EQ(resumed.status, 204u);
  EXPECT_FALSE(flag);

  for (int i = 0; i < 2; ++i) EXPECT_EQ(fx.call("POST", "/api/update/prepare").status, 204u);
  EXPECT_TRUE(flag);
  const std::vector<std::pair<std::string, std::string>> closed = {
      {"POST", "/api/status/sync"}, {"POST", "/api/cancel"}, {"GET", "/api/activity"}, {"GET", "/api/settings"}};
  for (const auto& [method, path] : closed) EXPECT_EQ(fx.call(method, path).status, 503u) << path;
  EXPECT_EQ(fx.call("GET", "/api/status").status, 200u);
  // The gate refuses every start while the flag is up.
  sign_in(fx.app, user_profile());
  EXPECT_EQ(fx.app.begin_operation(state::OperationStatus{.operation_type = "backup"}).error(),
            state::OperationGateError::UpdateInstalling);

  resumed = fx.call("POST", "/api/update/resume");
  EXPECT_EQ(resumed.status, 204u);
  EXPECT_TRUE(resumed.body.empty());
  EXPECT_TRUE(resumed.headers.empty());
  EXPECT_FALSE(flag);
  for (const auto& [method, path] : closed) EXPECT_EQ(fx.call(method, path).status, 200u) << path;
}

}  // namespace
}  // namespace ormavel::daemon::api
