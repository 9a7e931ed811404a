// The local API's error words and the helpers that build error answers from
// them. The same words are the error codes of activity records. Nothing here
// can fail; everything is safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "ormavel/core/json/record.h"
#include "ormavel/core/json/value.h"

// Declared only: the cloud client's and the server core's headers cannot
// meet in one translation unit, and each caller has one of them.
namespace ormavel::core::api {
class ApiError;
}
namespace ormavel::core::http {
struct Response;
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

// Without a code: the status alone, empty body, no content type. With one:
// the compact body {"code":"<word>"} as "application/json".
core::http::Response error_response(unsigned status, std::optional<ErrorCode> code = std::nullopt);

// A cloud failure as (status, text) for a "text/plain; charset=utf-8"
// answer: 402 with {"code":"subscription_required","message":…} for
// SubscriptionRequired, 502 with the error's display text for all others.
std::pair<unsigned, std::string> api_error_response(const core::api::ApiError& error);

}  // namespace ormavel::daemon::api
