/*
 * Checks that each ErrorCode round-trips through a fixed word via the core JSON record helpers,
 * and that an unknown word fails. Also checks that error_response gives a {"code":...} JSON body
 * with one content-type header, or a bare status when no code is given.
 */
#include <gtest/gtest.h>

#include "api/error_response.h"
#include "api_test_support.h"
#include "ormavel/core/json/record.h"

namespace ormavel::daemon::api {
namespace {

TEST(ApiErrorCode, WordsReadBack) {
  const std::pair<ErrorCode, std::string_view> words[] = {
      {ErrorCode::OperationBusy, "operation_busy"},
      {ErrorCode::QuotaExceeded, "quota_exceeded"},
      {ErrorCode::RecoveryKeyMismatch, "recovery_key_mismatch"},
      {ErrorCode::SubscriptionRequired, "subscription_required"},
      {ErrorCode::InvalidRestoreDestination, "invalid_restore_destination"},
      {ErrorCode::SnapshotsProtected, "snapshots_protected"},
  };
  for (const auto& [code, word] : words) {
    const core::json::Value value = error_code_to_value(code);
    ASSERT_TRUE(value.string());
    EXPECT_EQ(*value.string(), word);
    EXPECT_EQ(core::json::from_value<ErrorCode>(value), code);
  }
  // An unknown word fails to decode rather than mapping to some default code.
  EXPECT_FALSE(core::json::from_text<ErrorCode>(R"("busy")"));
}

TEST(ApiErrorCode, ErrorResponse) {
  const auto busy = error_response(409, ErrorCode::OperationBusy);
  EXPECT_EQ(busy.status, 409u);
  EXPECT_EQ(busy.body, R"({"code":"operation_busy"})");
  ASSERT_EQ(busy.headers.size(), 1u);
  EXPECT_EQ(api_test::header_of(busy, "content-type"), "application/json");
  // The status is the caller's, not derived from the word.
  EXPECT_EQ(error_response(400, ErrorCode::InvalidRestoreDestination).status, 400u);

  // Without a code the answer has no body and no headers at all.
  const auto bare = error_response(404);
  EXPECT_EQ(bare.status, 404u);
  EXPECT_TRUE(bare.body.empty());
  EXPECT_TRUE(bare.headers.empty());
}

}  // namespace
}  // namespace ormavel::daemon::api
