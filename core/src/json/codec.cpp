/*
 * Reads JSON-shaped tokens into C++ values and reports where decoding failed. A Decoder pulls
 * Tokens from its source one at a time, with a one-token peek buffer. It tracks a path of keys and
 * indices for messages and keeps only the first error, after which next and peek always fail. The
 * Codec read functions check each token's kind against their target type, and Codec<Value> builds
 * a whole tree without recursion. ValueSource goes the other way: it walks a built Value
 * depth-first and emits begin, key, scalar and end tokens for it.
 */
#include "ormavel/core/json/codec.h"

#include <iterator>

#include <fmt/format.h>

namespace ormavel::core::json {

// Key tokens read as strings; the end kinds and any other kind fall to the default.
std::string describe(const Token& token) {
  switch (token.kind) {
    case TokenKind::Null: return "null";
    case TokenKind::Bool: return fmt::format("boolean `{}`", token.bool_value);
    case TokenKind::Unsigned: return fmt::format("integer `{}`", token.unsigned_value);
    case TokenKind::Signed: return fmt::format("integer `{}`", token.signed_value);
    case TokenKind::Float: return fmt::format("floating point `{}`", format_float(token.float_value));
    case TokenKind::String:
    case TokenKind::Key: return "string " + quote(token.text);
    case TokenKind::ArrayBegin: return "sequence";
    case TokenKind::ObjectBegin: return "map";
    default: return "end of input";
  }
}

// For what "field", word "nmae" and known {"name", "age"}, this gives "unknown field `nmae`,
// expected one of `name`, `age`".
std::string unknown_word(std::string_view what, std::string_view word,
                         const std::vector<std::string_view>& known) {
  std::string expected;
  if (known.empty()) {
    expected = fmt::format("there are no {}s", what);
  } else if (known.size() == 1) {
    expected = fmt::format("expected `{}`", known[0]);
  } else {
    expected = "expected one of ";
    for (std::size_t i = 0; i < known.size(); ++i) {
      if (i > 0) expected += ", ";
      expected += fmt::format("`{}`", known[i]);
    }
  }
  return fmt::format("unknown {} `{}`, {}", what, word, expected);
}

bool Decoder::next(Token& out) {
  if (error_) return false;
  // A peeked token is handed back without touching the source, so a peek followed by next reads
  // one token only once.
  if (peeked_) {
    out = std::move(*peeked_);
    peeked_.reset();
    return true;
  }
  auto token = source_.next();
  if (!token) {
    // The source's error keeps its own text and position; only the path is filled in here, from
    // where decoding stands.
    error_ = std::move(token.error());
    error_->path = current_path();
    return false;
  }
  out = std::move(*token);
  return true;
}

bool Decoder::peek(const Token*& out) {
  if (!peeked_) {
    Token token;
    if (!next(token)) return false;
    // out points into peeked_ and stays valid only until the next call to next.
    peeked_ = std::move(token);
  }
  out = &*peeked_;
  return true;
}

bool Decoder::skip(const Token& first) {
  // Scalars need no further reading. For containers, depth counts open brackets, so [1,{"a":[]}]
  // reaches 0 only at its final ArrayEnd.
  if (first.kind != TokenKind::ObjectBegin && first.kind != TokenKind::ArrayBegin) return true;
  std::size_t depth = 1;
  Token token;
  while (depth > 0) {
    if (!next(token)) return false;
    if (token.kind == TokenKind::ObjectBegin || token.kind == TokenKind::ArrayBegin) ++depth;
    if (token.kind == TokenKind::ObjectEnd || token.kind == TokenKind::ArrayEnd) --depth;
  }
  return true;
}

bool Decoder::fail(ErrorKind kind, std::string text) {
  // Keeps the first error only, so a later failure cannot overwrite the path and position of the
  // one that started it.
  if (error_) return false;
  error_ = Error{kind, std::move(text), current_path(), source_.line(), source_.column()};
  return false;
}

bool Decoder::invalid_type(const Token& found, std::string_view expected) {
  return fail(ErrorKind::Data, fmt::format("invalid type: {}, expected {}", describe(found), expected));
}

bool Decoder::integer_in_range(const Token& token, std::string_view name, std::int64_t min,
                               std::uint64_t max) {
  // An Unsigned token is checked only against max and a Signed one only against min. ValueSource
  // emits non-negative int64 values as Unsigned, so its Signed tokens are negative.
  const bool in_range = token.kind == TokenKind::Unsigned ? token.unsigned_value <= max
                        : token.kind == TokenKind::Signed ? token.signed_value >= min
                                                          : false;
  if (in_range) return true;
  // A number out of range is an invalid value and any other kind an invalid type; for example, -1
  // checked under the name "u8" gives "invalid value: integer `-1`, expected u8".
  if (token.kind == TokenKind::Unsigned || token.kind == TokenKind::Signed)
    return fail(ErrorKind::Data, fmt::format("invalid value: {}, expected {}", describe(token), name));
  return invalid_type(token, name);
}

std::string Decoder::current_path() const {
  std::string path;
  // Keys after the first are joined with "." and indices use brackets, so key "items", index 2,
  // key "id" reads "items[2].id".
  for (std::size_t i = 0; i < path_.size(); ++i) {
    const Segment& segment = path_[i];
    if (segment.is_index) {
      fmt::format_to(std::back_inserter(path), "[{}]", segment.index);
    } else {
      if (i > 0) path += '.';
      path += segment.key;
    }
  }
  return path;
}

bool Codec<bool>::read(Decoder& d, bool& out) {
  Token token;
  if (!d.next(token)) return false;
  if (token.kind != TokenKind::Bool) return d.invalid_type(token, "a boolean");
  out = token.bool_value;
  return true;
}

bool Codec<std::string>::read(Decoder& d, std::string& out) {
  Token token;
  if (!d.next(token)) return false;
  if (token.kind != TokenKind::String) return d.invalid_type(token, "a string");
  out = std::move(token.text);
  return true;
}

namespace {

template <class F>
bool read_float(Decoder& d, F& out, std::string_view name) {
  Token token;
  if (!d.next(token)) return false;
  switch (token.kind) {
    // Integers are accepted and converted by static_cast, which can round: 2^53 + 1 read as f64
    // becomes 2^53.
    case TokenKind::Unsigned: out = static_cast<F>(token.unsigned_value); return true;
    case TokenKind::Signed: out = static_cast<F>(token.signed_value); return true;
    case TokenKind::Float: out = static_cast<F>(token.float_value); return true;
    default: return d.invalid_type(token, name);
  }
}

}  // namespace

bool Codec<float>::read(Decoder& d, float& out) { return read_float(d, out, "f32"); }
bool Codec<double>::read(Decoder& d, double& out) { return read_float(d, out, "f64"); }

bool Codec<Value>::read(Decoder& d, Value& out) {
  // Built without recursion: `open` holds the containers being filled, innermost last.
  std::vector<Value*> open;
  Token token;
  do {
    if (!d.next(token)) return false;
    Value scalar;
    switch (token.kind) {
      // A closing token pops the container it ends, and the loop stops once none is open.
      case TokenKind::ObjectEnd:
      case TokenKind::ArrayEnd:
        open.pop_back();
        continue;
      case TokenKind::Key:
        // A key adds a pair with a default-constructed value, and the token that follows is stored
        // into that pair through back().
        std::get<Value::Object>(open.back()->data)
            .emplace_back(std::piecewise_construct, std::forward_as_tuple(std::move(token.text)),
                          std::forward_as_tuple());
        continue;
      case TokenKind::ObjectBegin: scalar.data = Value::Object{}; break;
      case TokenKind::ArrayBegin: scalar.data = Value::Array{}; break;
      case TokenKind::String: scalar.data = std::move(token.text); break;
      case TokenKind::Unsigned: scalar.data = token.unsigned_value; break;
      case TokenKind::Signed: scalar.data = token.signed_value; break;
      case TokenKind::Float: scalar.data = token.float_value; break;
      case TokenKind::Bool: scalar.data = token.bool_value; break;
      case TokenKind::Null:
      case TokenKind::End: break;
    }
    // With nothing open, the token fills out itself, so a lone scalar ends the loop after one
    // pass.
    Value* slot = &out;
    if (!open.empty()) {
      if (auto* array = std::get_if<Value::Array>(&open.back()->data)) {
        slot = &array->emplace_back();
      } else {
        slot = &std::get<Value::Object>(open.back()->data).back().second;
      }
    }
    *slot = std::move(scalar);
    // Pointers in open stay valid because only the innermost container grows while it is open; its
    // parent is not appended to until it closes.
    if (token.kind == TokenKind::ObjectBegin || token.kind == TokenKind::ArrayBegin)
      open.push_back(slot);
  } while (!open.empty());
  return true;
}

std::expected<Token, Error> ValueSource::next() {
  // Once the walk is done, every call returns a default-constructed Token.
  if (stack_.empty()) return Token{};
  Frame& frame = stack_.back();
  const Value& value = *frame.value;
  if (const auto* array = value.array()) {
    if (!frame.opened) {
      frame.opened = true;
      return Token(TokenKind::ArrayBegin);
    }
    if (frame.index < array->size()) {
      // Remembers the size of the array being walked for the too_many_elements message.
      last_array_size_ = array->size();
      // The element's frame is pushed and next recurses to emit its first token, so each element's
      // tokens come before its parent resumes.
      stack_.push_back({&(*array)[frame.index++], 0, false});
      return next();
    }
    stack_.pop_back();
    return Token(TokenKind::ArrayEnd);
  }
  if (const auto* object = value.object()) {
    if (!frame.opened) {
      frame.opened = true;
      return Token(TokenKind::ObjectBegin);
    }
    if (frame.index < object->size()) {
      // The flag alternates per entry: one call emits the Key and the next pushes the value and
      // advances the index.
      if (!key_pending_) {
        key_pending_ = true;
        Token key(TokenKind::Key);
        key.text = (*object)[frame.index].first;
        return key;
      }
      key_pending_ = false;
      stack_.push_back({&(*object)[frame.index++].second, 0, false});
      return next();
    }
    stack_.pop_back();
    return Token(TokenKind::ObjectEnd);
  }
  Token token(TokenKind::Null);
  if (const auto* b = std::get_if<bool>(&value.data)) {
    token = Token::boolean(*b);
  } else if (const auto* u = std::get_if<std::uint64_t>(&value.data)) {
    token.kind = TokenKind::Unsigned;
    token.unsigned_value = *u;
  } else if (const auto* s = std::get_if<std::int64_t>(&value.data)) {
    // A non-negative int64 goes out as Unsigned with both fields set, so 5 decodes the same
    // whichever way it was stored.
    token.kind = *s >= 0 ? TokenKind::Unsigned : TokenKind::Signed;
    token.unsigned_value = static_cast<std::uint64_t>(*s);
    token.signed_value = *s;
  } else if (const auto* f = std::get_if<double>(&value.data)) {
    token.kind = TokenKind::Float;
    token.float_value = *f;
  } else if (const auto* text = value.string()) {
    token.kind = TokenKind::String;
    token.text = *text;
  }
  // A scalar frame is popped as soon as its single token is emitted.
  stack_.pop_back();
  return token;
}

Error ValueSource::too_many_elements() const {
  Error error;
  error.kind = ErrorKind::Data;
  error.text = fmt::format("invalid length {}, expected fewer elements in array", last_array_size_);
  return error;
}

}  // namespace ormavel::core::json
