// A device sign-in through the two programs as a user meets them.
#include "process_test_support.h"

namespace {

using namespace process_test;

TEST(SignInProcesses, ApprovedInTheBrowserThenSignedIn) {
  const char* bus = TwoPrograms::session_bus();
  if (bus == nullptr) GTEST_SKIP() << "no session bus for the secure store";
  TwoPrograms p;
  p.start(bus, "ormavel.signin-processes");
  ASSERT_FALSE(p.base.empty());

  const auto started = p.call("POST", "/api/auth/start", "{}");
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string device_code = field(started.body, "device_code");
  EXPECT_EQ(field(p.call("POST", "/api/auth/poll", R"({"device_code":")" + device_code + R"("})").body, "status"),
            "pending");

  p.approve(field(started.body, "user_code"));

  const auto polled = p.call("POST", "/api/auth/poll", R"({"device_code":")" + device_code + R"("})");
  EXPECT_EQ(field(polled.body, "status"), "approved") << polled.body;
  const auto status = p.call("GET", "/api/status");
  auto parsed = json::parse(status.body);
  ASSERT_TRUE(parsed && parsed->find("user"));
  EXPECT_EQ(field(json::to_text(*parsed->find("user")), "email"), "user@example.test");
  EXPECT_NE(status.body.find(R"("authenticated":true)"), std::string::npos) << status.body;
}

}  // namespace
