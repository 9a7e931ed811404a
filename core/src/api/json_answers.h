// The few JSON reads the cloud client needs before the project's JSON module
// is available. Replace these with the record codec once it lands.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace ormavel::core::api::detail {

// True when the body is one JSON value whose "code" or "/error/code" is the
// string "quota_exceeded".
bool has_quota_exceeded_code(std::string_view body);

struct TokenPair {
  std::string access_token;
  std::string refresh_token;
};

// Reads {"access_token": text, "refresh_token": text}; the error is the reader's text.
std::expected<TokenPair, std::string> read_token_pair(std::string_view body);

// {"refresh_token": token} as compact JSON.
std::string write_refresh_request(std::string_view refresh_token);

}  // namespace ormavel::core::api::detail
