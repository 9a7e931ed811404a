/*
 * Helpers that record decoders call while reading a struct or enum from a Decoder. Each returns
 * false once the Decoder has failed, so callers stop at the first error. A struct arrives as an
 * object or an array; an enum word arrives as a string or as a one-key object whose value is null.
 */
#include "ormavel/core/json/record.h"

#include <fmt/format.h>

namespace ormavel::core::json {

namespace detail {

// Accepts only an object or array start as a struct's first token, and leaves it in `first` for
// the caller.
bool read_record_start(Decoder& d, std::string_view name, Token& first) {
  if (!d.next(first)) return false;
  if (first.kind == TokenKind::ObjectBegin || first.kind == TokenKind::ArrayBegin) return true;
  return d.invalid_type(first, fmt::format("struct {}", name));
}

bool unknown_key(Decoder& d, std::string_view key, bool deny,
                 const std::vector<std::string_view>& known) {
  // With deny set, an unknown key is an error naming the field; otherwise the key's whole value is
  // read and skipped.
  if (deny) return d.fail(ErrorKind::Data, unknown_word("field", key, known));
  d.push_key(key);
  Token value;
  if (!d.next(value) || !d.skip(value)) return false;
  d.pop();
  return true;
}

// For example, index 1, name Point and count 2 give "invalid length 1, expected struct Point with
// 2 elements".
bool missing_element(Decoder& d, std::string_view name, std::size_t index, std::size_t count) {
  return d.fail(ErrorKind::Data, fmt::format("invalid length {}, expected struct {} with {} element{}",
                                             index, name, count, count == 1 ? "" : "s"));
}

bool end_of_elements(Decoder& d) {
  const Token* ahead = nullptr;
  if (!d.peek(ahead)) return false;
  // The next token is only peeked; an extra element is reported through the source's own message.
  if (ahead->kind != TokenKind::ArrayEnd) {
    Error error = d.source().too_many_elements();
    return d.fail(error.kind, std::move(error.text));
  }
  Token end;
  return d.next(end);
}

bool read_enum_word(Decoder& d, const std::vector<std::string_view>& known, std::size_t& index) {
  // On a miss, the loop leaves `index` at known.size() before failing.
  auto find = [&](const std::string& word) {
    for (index = 0; index < known.size(); ++index) {
      if (known[index] == word) return true;
    }
    return d.fail(ErrorKind::Data, unknown_word("variant", word, known));
  };
  Token token;
  if (!d.next(token)) return false;
  if (token.kind == TokenKind::String) return find(token.text);
  // A one-key object whose value is null names the word as well.
  if (token.kind != TokenKind::ObjectBegin) return d.fail(ErrorKind::Syntax, "expected value");
  if (!d.next(token)) return false;
  if (token.kind != TokenKind::Key) return d.fail(ErrorKind::Syntax, "expected value");
  if (!find(token.text) || !d.next(token)) return false;
  if (token.kind != TokenKind::Null) return d.invalid_type(token, "unit variant");
  if (!d.next(token)) return false;
  if (token.kind != TokenKind::ObjectEnd) return d.fail(ErrorKind::Syntax, "expected value");
  return true;
}

bool finish(Decoder& d) {
  Token end;
  return d.next(end);
}

}  // namespace detail

}  // namespace ormavel::core::json
