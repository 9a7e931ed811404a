/*
 * Implements with nlohmann::json the few reads the cloud client needs: finding the quota code in
 * an error body, reading the access and refresh token pair, and writing a refresh request. Parsing
 * uses the non-throwing form, so malformed input becomes false or a fixed error text instead of an
 * exception.
 */
#include "json_answers.h"

#include <nlohmann/json.hpp>

namespace ormavel::core::api::detail {
namespace {

bool is_quota_code(const nlohmann::json& value) {
  return value.is_string() && value.get_ref<const std::string&>() == "quota_exceeded";
}

}  // namespace

bool has_quota_exceeded_code(std::string_view body) {
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  // A top level that is an array or a bare string has no code.
  if (doc.is_discarded() || !doc.is_object()) return false;
  if (auto code = doc.find("code"); code != doc.end() && is_quota_code(*code)) return true;
  auto error = doc.find("error");
  // "error" must itself be an object, so {"error":"quota_exceeded"} gives false.
  if (error == doc.end() || !error->is_object()) return false;
  auto code = error->find("code");
  return code != error->end() && is_quota_code(*code);
}

std::expected<TokenPair, std::string> read_token_pair(std::string_view body) {
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  // The error texts are fixed strings and carry none of the parser's detail.
  if (doc.is_discarded()) return std::unexpected(std::string("expected value"));
  if (!doc.is_object()) return std::unexpected(std::string("invalid type: expected struct Tokens"));
  TokenPair pair;
  // Fields are checked in order, so when both are missing the error names access_token.
  for (const char* name : {"access_token", "refresh_token"}) {
    auto it = doc.find(name);
    if (it == doc.end()) return std::unexpected(std::string("missing field `") + name + "`");
    if (!it->is_string()) return std::unexpected(std::string("invalid type for `") + name + "`");
    (std::string_view(name) == "access_token" ? pair.access_token : pair.refresh_token) =
        it->get<std::string>();
  }
  return pair;
}

std::string write_refresh_request(std::string_view refresh_token) {
  // Replacing invalid UTF-8 keeps dump() from throwing.
  return nlohmann::json{{"refresh_token", refresh_token}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace ormavel::core::api::detail
