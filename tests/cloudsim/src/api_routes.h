// The REST API routes of the simulator as plain functions of the model, kept
// apart from the server core: a route sees only the call's path and query
// parameters, bearer token and body, never the connection.
#pragma once

#include <charconv>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ormavel/cloudsim/cloud_model.h"
#include "ormavel/core/http/router.h"

namespace ormavel::cloudsim {

// One API request as the routes see it; params and query are percent-decoded.
struct ApiCall {
  std::vector<core::http::PathParam> params;
  std::vector<core::http::PathParam> query;
  std::string token;  // the bearer token, empty when none
  std::string_view body;

  const std::string& param(std::string_view name) const;
  std::optional<std::string> query_value(std::string_view name) const;
  template <class N>
  std::optional<N> query_number(std::string_view name) const {
    const auto text = query_value(name);
    if (!text) return std::nullopt;
    N value{};
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (ec != std::errc{} || end != text->data() + text->size()) return std::nullopt;
    return value;
  }
};

struct ApiAnswer {
  unsigned status = 200;
  std::string content_type;  // empty for an answer without a body
  std::string body;
};

struct ApiRoute {
  std::string method;
  std::string pattern;  // under the API prefix
  std::function<ApiAnswer(CloudModel&, const ApiCall&)> serve;
};

const std::vector<ApiRoute>& api_routes();

// The JSON error body every client reader finds its field in.
ApiAnswer error_answer(const ServiceError& error);
ApiAnswer empty_answer(const Result<void>& result);

// Query items of a raw target, percent-decoded; an item without "=" has an empty value.
std::vector<core::http::PathParam> query_items(std::string_view target);

// Only a callback on this machine is followed from the confirmation page, so
// the page cannot send a browser to an arbitrary site.
bool is_local_callback(std::string_view uri);

}  // namespace ormavel::cloudsim
