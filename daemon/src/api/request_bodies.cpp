/*
 * Implements the non-template steps of taking a JSON request body, plus the HTTP status and text
 * of each rejection. is_json_content_type parses the header as type "/" subtype, with optional
 * parameters after ";". It walks a shrinking view with skip_blanks and take_token. check_body
 * applies the content-type test and then the size limit before read_json_body decodes.
 * decode_rejection turns a decoder error into a rejection of the matching kind.
 */
#include "api/request_bodies.h"

#include <algorithm>
#include <cctype>

namespace ormavel::daemon::api {

namespace {

// Checks the sizes first so std::equal never reads past the end of b. Each byte goes through
// unsigned char so negative chars are valid tolower input.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// RFC 9110 token characters, the alphabet of a media type's type and subtype.
bool is_token_char(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Consumes the longest run of token characters from the caller's view and returns it. The result
// is empty when the first byte is not a token character, and then the view is left unchanged.
std::string_view take_token(std::string_view& text) {
  std::size_t n = 0;
  while (n < text.size() && is_token_char(text[n])) ++n;
  std::string_view token = text.substr(0, n);
  text.remove_prefix(n);
  return token;
}

// Only space and tab count as blanks here; any other byte stops the skip.
void skip_blanks(std::string_view& text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
}

}  // namespace

unsigned BodyRejection::status() const {
  switch (kind) {
    case Kind::WrongContentType: return 415;
    case Kind::TooLarge: return 413;
    case Kind::ReadFailed:
    case Kind::SyntaxError: return 400;
    case Kind::DataError: return 422;
  }
  // Reached only for a value outside the enum's named kinds.
  return 400;
}

// WrongContentType ignores detail; TooLarge and ReadFailed share one prefix.
std::string BodyRejection::message() const {
  switch (kind) {
    case Kind::WrongContentType: return "Expected request with `Content-Type: application/json`";
    case Kind::TooLarge:
    case Kind::ReadFailed: return "Failed to buffer the request body: " + detail;
    case Kind::SyntaxError: return "Failed to parse the request body as JSON: " + detail;
    case Kind::DataError: return "Failed to deserialize the JSON body into the target type: " + detail;
  }
  return detail;
}

core::http::ServerResponse BodyRejection::to_response() const {
  return core::http::ServerResponse::text(status(), message());
}

bool is_json_content_type(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  std::string_view text = *content_type;
  // Rejects the whole header if any byte is a control byte other than tab, or is outside ASCII. An
  // empty header passes this test but fails the type check below.
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c == '\t' || (c >= 32 && c <= 126); })) return false;
  skip_blanks(text);
  const std::string_view type = take_token(text);
  if (type.empty() || text.empty() || text.front() != '/') return false;
  text.remove_prefix(1);
  const std::string_view subtype = take_token(text);
  if (subtype.empty()) return false;
  skip_blanks(text);
  // After the subtype only blanks and then ";" may follow, so "application/json x" is refused.
  // Parameters after ";" are never examined.
  if (!text.empty() && text.front() != ';') return false;
  if (!equals_ignoring_case(type, "application")) return false;
  if (equals_ignoring_case(subtype, "json")) return true;
  // '+' is a token character, so it stays inside the subtype and the last '+' splits off the
  // suffix. "vnd.api+json" is accepted, and "json+xml" is refused because its suffix is "xml".
  const std::size_t plus = subtype.rfind('+');
  return plus != std::string_view::npos && equals_ignoring_case(subtype.substr(plus + 1), "json");
}

namespace detail {

// The content type is tested first, so a wrong type answers 415 even when the body is also
// oversized.
std::expected<void, BodyRejection> check_body(const core::http::ServerRequest& request) {
  if (!is_json_content_type(request.head.header("content-type")))
    return std::unexpected(BodyRejection{BodyRejection::Kind::WrongContentType, {}});
  // The flag covers a body whose reading was cut off at a limit; the size test covers a buffered
  // body longer than the limit.
  if (request.body_over_limit || request.body.size() > MAX_JSON_BODY_BYTES)
    return std::unexpected(BodyRejection{BodyRejection::Kind::TooLarge, "length limit exceeded"});
  return {};
}

// Only syntax errors become SyntaxError (400); every other decoder error kind becomes DataError
// (422).
BodyRejection decode_rejection(const core::json::Error& error) {
  const auto kind = error.kind == core::json::ErrorKind::Syntax ? BodyRejection::Kind::SyntaxError
                                                                 : BodyRejection::Kind::DataError;
  return BodyRejection{kind, error.message()};
}

}  // namespace detail

}  // namespace ormavel::daemon::api
