// Keeps secrets out of log lines and error texts built from service answers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ormavel::core::api {

// Replaces the string value of every "access_token", "refresh_token", "key"
// and "device_code" member of JSON-like text by "[redacted]". Works on any
// text, including a body cut short or not JSON at all; an unterminated value
// is redacted to the end.
std::string redact_secrets(std::string_view text);

// The first `max_chars` characters (not bytes) of the redacted body, cut at a
// UTF-8 character boundary.
std::string body_preview(std::string_view body, std::size_t max_chars = 800);

}  // namespace ormavel::core::api
