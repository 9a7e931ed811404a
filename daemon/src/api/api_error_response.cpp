// Apart from error_code.cpp, which needs only the server core's headers; this
// one needs the cloud client's.
#include "api/error_code.h"
#include "ormavel/core/api/error.h"
#include "ormavel/core/json/value.h"

namespace ormavel::daemon::api {

namespace json = core::json;

std::pair<unsigned, std::string> api_error_response(const core::api::ApiError& error) {
  std::string text = core::api::display_api_error(error);
  if (error.kind() != core::api::ApiError::Kind::SubscriptionRequired) return {502, std::move(text)};
  const json::Value body(json::Value::Object{{"code", error_code_to_value(ErrorCode::SubscriptionRequired)},
                                             {"message", json::Value(std::move(text))}});
  return {402, json::to_text(body)};
}

}  // namespace ormavel::daemon::api
