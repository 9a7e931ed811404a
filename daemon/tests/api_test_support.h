// Builds requests for the local API router and runs them through both of its
// stages the way the server core does, without a socket.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "api/router.h"
#include "ormavel/core/http/server.h"

namespace api_test {

namespace http = ormavel::core::http;

inline const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

inline http::ServerRequest request(std::string method, std::string target, std::vector<http::Header> headers = {},
                             std::string body = {}) {
  http::ServerRequest out;
  out.head.method = std::move(method);
  out.head.target = std::move(target);
  out.head.headers = std::move(headers);
  out.body = std::move(body);
  return out;
}

inline http::Header token_header(std::string value = kToken) { return {"x-ormavel-ui-token", std::move(value)}; }
inline http::Header json_type() { return {"Content-Type", "application/json"}; }

// What the server core does between the stages: refuse or flag a body over
// the limit, then hand the request to the body stage.
inline http::ServerResponse serve(http::Handler& handler, http::ServerRequest request) {
  http::BodyDecision decision = handler.before_body(request.head);
  if (decision.answer) return std::move(*decision.answer);
  if (request.body.size() > decision.body_limit) {
    if (!decision.tolerate_over_limit)
      return http::ServerResponse::text(413, "Failed to buffer the request body: length limit exceeded");
    request.body.clear();
    request.body_over_limit = true;
  }
  return handler.handle(std::move(request));
}

inline std::string header_of(const http::ServerResponse& response, std::string_view name) {
  for (const auto& h : response.headers) {
    if (h.name == name) return h.value;
  }
  return {};
}

}  // namespace api_test
