/*
 * Masks secret values in loosely JSON-shaped text without parsing it. redact_secrets copies the
 * text through unchanged. Whenever a quoted string that equals one of the secret key names is
 * followed by a colon and another quoted string, the output gets "[redacted]" in place of that
 * value. body_preview redacts the whole body first and then cuts it to a number of UTF-8
 * characters.
 */
#include "ormavel/core/api/redact.h"

#include <array>

namespace ormavel::core::api {
namespace {

constexpr std::array<std::string_view, 4> kSecretKeys = {"access_token", "refresh_token", "key",
                                                         "device_code"};

// Index just past the string that opens at `open` (a quote), or text.size()
// when it never closes.
std::size_t string_end(std::string_view text, std::size_t open) {
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      // Skips the escaped character, so \" does not end the string.
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

std::size_t skip_space(std::string_view text, std::size_t i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
    ++i;
  return i;
}

bool is_secret_key(std::string_view quoted) {
  // An unterminated string (one with no closing quote) is never treated as a key.
  if (quoted.size() < 2 || quoted.back() != '"') return false;
  const auto name = quoted.substr(1, quoted.size() - 2);
  for (auto k : kSecretKeys) {
    if (name == k) return true;
  }
  return false;
}

}  // namespace

std::string redact_secrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      out.push_back(text[i++]);
      continue;
    }
    const std::size_t end = string_end(text, i);
    const std::string_view quoted = text.substr(i, end - i);
    out.append(quoted);
    i = end;
    // For example, {"key": "abc"} becomes {"key": "[redacted]"}, while {"key": 5} is kept, because
    // only string values are masked.
    if (!is_secret_key(quoted)) continue;
    std::size_t colon = skip_space(text, i);
    if (colon >= text.size() || text[colon] != ':') continue;
    std::size_t value = skip_space(text, colon + 1);
    if (value >= text.size() || text[value] != '"') continue;
    // Copies the whitespace and colon between the key and the value unchanged.
    out.append(text.substr(i, value - i));
    out.append("\"[redacted]\"");
    i = string_end(text, value);
  }
  return out;
}

std::string body_preview(std::string_view body, std::size_t max_chars) {
  // Redaction runs on the full body so that a key and its value are seen together before the cut.
  const std::string redacted = redact_secrets(body);
  std::size_t chars = 0;
  std::size_t i = 0;
  // For example, with max_chars 3 and "aébc" the loop counts a, é (two bytes) and b, and returns
  // "aéb".
  while (i < redacted.size() && chars < max_chars) {
    // Continuation bytes (10xxxxxx) belong to the character before them.
    ++i;
    while (i < redacted.size() && (static_cast<unsigned char>(redacted[i]) & 0xC0) == 0x80) ++i;
    ++chars;
  }
  return redacted.substr(0, i);
}

}  // namespace ormavel::core::api
