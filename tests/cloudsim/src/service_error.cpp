/*
 * Builds the ServiceError values the model returns for common refusals. Each has a fixed HTTP
 * status and error code, and the fourth field is always left empty.
 */
#include "ormavel/cloudsim/service_error.h"

#include <utility>

namespace ormavel::cloudsim::errors {

ServiceError unauthenticated(std::string message) {
  return {401, "unauthenticated", std::move(message), {}};
}

ServiceError subscription_required() {
  return {402, "subscription_required", "An active subscription is required.", {}};
}

ServiceError forbidden(std::string message) { return {403, "forbidden", std::move(message), {}}; }

// Shares status 403 with forbidden, so only the code word tells a quota refusal apart from other
// refusals.
ServiceError quota_exceeded() {
  return {403, "quota_exceeded", "The storage quota of the subscription is exhausted.", {}};
}

ServiceError not_found(std::string what) {
  return {404, "not_found", std::move(what) + " not found.", {}};
}

ServiceError conflict(std::string code, std::string message) {
  return {409, std::move(code), std::move(message), {}};
}

ServiceError invalid(std::string message) {
  return {422, "validation_failed", std::move(message), {}};
}

}  // namespace ormavel::cloudsim::errors
