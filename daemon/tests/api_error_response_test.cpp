// Apart from the other error tests, which need only the server core's
// headers; these need the cloud client's.
#include <gtest/gtest.h>

#include "api/error_code.h"
#include "ormavel/core/api/error.h"

namespace ormavel::daemon::api {
namespace {

using core::api::ApiError;

TEST(ApiErrorResponse, CloudFailures) {
  struct Case {
    ApiError error;
    unsigned status;
    std::string text;
  };
  const Case cases[] = {
      {ApiError::subscription_required(), 402,
       R"({"code":"subscription_required","message":"Active subscription required"})"},
      {ApiError::quota_exceeded(), 502,
       "Storage quota exceeded. Free some space or upgrade your plan, then try again."},
      {ApiError::protected_snapshots(), 502, "Backup set contains protected snapshots"},
      {ApiError::not_found("no such snapshot"), 502, "Not found: no such snapshot"},
      {ApiError::auth_required(), 502, "Authentication required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(api_error_response(c.error), std::pair(c.status, c.text));
  }
}

}  // namespace
}  // namespace ormavel::daemon::api
