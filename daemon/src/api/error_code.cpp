#include "api/error_code.h"

#include "api/error_response.h"
#include "api/router.h"

namespace ormavel::daemon::api {

namespace json = core::json;

json::Words<ErrorCode> json_words(std::type_identity<ErrorCode>) {
  return json::words<ErrorCode>({
      {ErrorCode::OperationBusy, "operation_busy"},
      {ErrorCode::QuotaExceeded, "quota_exceeded"},
      {ErrorCode::RecoveryKeyMismatch, "recovery_key_mismatch"},
      {ErrorCode::SubscriptionRequired, "subscription_required"},
      {ErrorCode::InvalidRestoreDestination, "invalid_restore_destination"},
      {ErrorCode::SnapshotsProtected, "snapshots_protected"},
  });
}

json::Value error_code_to_value(ErrorCode code) {
  for (const auto& [candidate, word] : json::Codec<ErrorCode>::table().words) {
    if (candidate == code) return json::Value(std::string(word));
  }
  return json::Value();  // unreachable: every enumerator has a word
}

core::http::ServerResponse error_response(unsigned status, std::optional<ErrorCode> code) {
  if (!code) return core::http::ServerResponse::empty(status);
  return json_response(status, json::Value(json::Value::Object{{"code", error_code_to_value(*code)}}));
}

}  // namespace ormavel::daemon::api
