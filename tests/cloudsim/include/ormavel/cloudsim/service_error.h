// A refusal of the simulated cloud service: the HTTP status it answers with
// and the fields of the error body that clients read.
#pragma once

#include <expected>
#include <string>

namespace ormavel::cloudsim {

// The HTTP layer renders the body as one JSON object holding "code",
// "message", "error" (= code) and "error_description" (= message), plus
// "status" when `poll_status` is not empty: every client reader finds its
// field there (the quota check reads "code", the sign-in readers read
// "message", "error", "error_description" and "status").
struct ServiceError {
  int status = 500;
  std::string code;         // machine word, e.g. "quota_exceeded"
  std::string message;      // human-readable reason
  std::string poll_status;  // device poll only: "denied" or "expired"

  bool operator==(const ServiceError&) const = default;
};

template <class T>
using Result = std::expected<T, ServiceError>;

// The refusals the service gives, one constructor per kind.
namespace errors {
ServiceError unauthenticated(std::string message = "Unauthenticated.");
ServiceError subscription_required();
ServiceError forbidden(std::string message);
ServiceError quota_exceeded();
ServiceError not_found(std::string what);
ServiceError conflict(std::string code, std::string message);
ServiceError invalid(std::string message);
}  // namespace errors

}  // namespace ormavel::cloudsim
