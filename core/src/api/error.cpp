/*
 * Turns HTTP statuses, response bodies and transport failures into ApiError values and the text
 * shown to users. api_error_from_status picks a kind from the status: on 403 and 422 it looks in
 * the JSON body for a quota code, and it passes any body it keeps through redact_secrets before
 * the body becomes detail text. message() renders each kind, and is_connectivity_error leaves it
 * to the transport error's own rule to decide whether reaching the server failed.
 */
#include "ormavel/core/api/error.h"

#include <fmt/core.h>

#include "ormavel/core/api/redact.h"
#include "ormavel/core/json/value.h"

namespace ormavel::core::api {
namespace {

bool is_quota_code(const json::Value* value) {
  // A null pointer or a value that is not a string both give false.
  return value && value->string() && *value->string() == "quota_exceeded";
}

// True when the body is one JSON value whose "code" or "/error/code" is the
// string "quota_exceeded".
bool has_quota_exceeded_code(std::string_view body) {
  const auto doc = json::parse(body);
  // A body that does not parse as JSON never counts as a quota error.
  if (!doc) return false;
  if (is_quota_code(doc->find("code"))) return true;
  const json::Value* error = doc->find("error");
  return error && is_quota_code(error->find("code"));
}

}  // namespace

ApiError ApiError::http(http::Error transport) {
  ApiError error(Kind::Http, std::move(transport.text));
  error.transport_kind_ = transport.kind;
  return error;
}

std::string ApiError::message() const {
  switch (kind_) {
    case Kind::Http: return fmt::format("HTTP error: {}", detail_);
    case Kind::AuthRequired: return "Authentication required";
    case Kind::QuotaExceeded:
      return "Storage quota exceeded. Free some space or upgrade your plan, then try again.";
    case Kind::SubscriptionRequired: return "Active subscription required";
    case Kind::ProtectedSnapshots: return "Backup set contains protected snapshots";
    case Kind::NotFound: return fmt::format("Not found: {}", detail_);
    case Kind::Server: return fmt::format("Server error: {}", detail_);
    case Kind::InvalidResponse: return fmt::format("Invalid response: {}", detail_);
  }
  // Reached only when kind_ holds a value outside the listed enumerators.
  return detail_;
}

ApiError api_error_from_status(std::uint16_t status, std::string_view body) {
  switch (status) {
    case 401: return ApiError::auth_required();
    case 402: return ApiError::subscription_required();
    case 403:
    case 422:
      if (has_quota_exceeded_code(body)) return ApiError::quota_exceeded();
      // A 403 or 422 without the quota code falls to the generic form below, so a 403 with body
      // "denied" becomes "HTTP 403: denied".
      break;
    case 404: return ApiError::not_found(redact_secrets(body));
    default:
      // A 5xx keeps only the redacted body as detail, with no status prefix; statuses such as 400
      // or 409 reach the final return.
      if (status >= 500 && status <= 599) return ApiError::server(redact_secrets(body));
  }
  return ApiError::server(fmt::format("HTTP {}: {}", status, redact_secrets(body)));
}

std::string display_api_error(const ApiError& error) { return error.message(); }

bool is_connectivity_error(const ApiError& error) {
  // Builds a throwaway http::Error that carries only the stored kind and empty text, so the
  // transport's own connectivity rule makes the decision.
  return error.kind() == ApiError::Kind::Http &&
         http::Error{error.transport_kind(), {}}.is_connectivity();
}

}  // namespace ormavel::core::api
