// The error of every cloud API operation, the mapping of a failure status to
// it, and the test that tells "cannot reach the service" from other failures.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ormavel/core/http/client.h"

namespace ormavel::core::api {

class ApiError {
 public:
  // The order is the variant index.
  enum class Kind {
    Http,
    AuthRequired,
    QuotaExceeded,
    SubscriptionRequired,
    ProtectedSnapshots,
    NotFound,
    Server,
    InvalidResponse,
  };

  static ApiError http(http::Error transport);
  static ApiError auth_required() { return ApiError(Kind::AuthRequired, {}); }
  static ApiError quota_exceeded() { return ApiError(Kind::QuotaExceeded, {}); }
  static ApiError subscription_required() { return ApiError(Kind::SubscriptionRequired, {}); }
  static ApiError protected_snapshots() { return ApiError(Kind::ProtectedSnapshots, {}); }
  static ApiError not_found(std::string body) { return ApiError(Kind::NotFound, std::move(body)); }
  static ApiError server(std::string text) { return ApiError(Kind::Server, std::move(text)); }
  static ApiError invalid_response(std::string text) {
    return ApiError(Kind::InvalidResponse, std::move(text));
  }

  Kind kind() const { return kind_; }
  // The payload text (transport text for Http); empty for the variants without one.
  const std::string& detail() const { return detail_; }
  // Only meaningful for Http.
  http::ErrorKind transport_kind() const { return transport_kind_; }

  // The exact user-visible text, e.g. "Not found: no such snapshot".
  std::string message() const;

  bool operator==(const ApiError&) const = default;

 private:
  ApiError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
  http::ErrorKind transport_kind_ = http::ErrorKind::Other;
};

// Maps a non-2xx status and its body (empty when unreadable). Secret values in
// the body are redacted before it becomes part of an error text.
ApiError api_error_from_status(std::uint16_t status, std::string_view body);

std::string display_api_error(const ApiError& error);

// True exactly for transport failures before a connection stood, and timeouts.
bool is_connectivity_error(const ApiError& error);

}  // namespace ormavel::core::api
