// The local API's error words (also the error codes of activity records) and
// the answer to a cloud failure; error_response.h builds answers from a word.
// Nothing here can fail; everything is safe to call from any thread.
#pragma once

#include <string>
#include <type_traits>
#include <utility>

#include "ormavel/core/json/record.h"
#include "ormavel/core/json/value.h"

// Declared only, so that users of this header need not pull in the cloud
// client's headers.
namespace ormavel::core::api {
class ApiError;
}

namespace ormavel::daemon::api {

enum class ErrorCode {
  OperationBusy,
  QuotaExceeded,
  RecoveryKeyMismatch,
  SubscriptionRequired,
  InvalidRestoreDestination,
  SnapshotsProtected,
};

// In JSON an ErrorCode is always its word as a string.
core::json::Words<ErrorCode> json_words(std::type_identity<ErrorCode>);

// The code's word as a JSON string value.
core::json::Value error_code_to_value(ErrorCode code);

// A cloud failure as (status, text) for a "text/plain; charset=utf-8"
// answer: 402 with {"code":"subscription_required","message":…} for
// SubscriptionRequired, 502 with the error's display text for all others.
std::pair<unsigned, std::string> api_error_response(const core::api::ApiError& error);

}  // namespace ormavel::daemon::api
