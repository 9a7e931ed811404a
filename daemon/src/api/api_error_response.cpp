// Apart from error_code.cpp, which needs the server core's headers.
#include "api/error_code.h"
#include "ormavel/core/api/error.h"
#include "ormavel/core/json/writer.h"

namespace ormavel::daemon::api {

namespace json = core::json;

std::pair<unsigned, std::string> api_error_response(const core::api::ApiError& error) {
  std::string text = core::api::display_api_error(error);
  if (error.kind() != core::api::ApiError::Kind::SubscriptionRequired) return {502, std::move(text)};
  json::Writer writer;
  writer.begin_object();
  writer.key("code");
  json::write(writer, error_code_to_value(ErrorCode::SubscriptionRequired));
  writer.key("message");
  writer.string(text);
  writer.end_object();
  return {402, writer.take()};
}

}  // namespace ormavel::daemon::api
