// A strict, iterative pull reader of JSON text.
//
// The reader hands out one token at a time, so callers can decode records while the
// bytes are read and skip values they do not need without building them. It never
// recurses, refuses nesting deeper than ReadOptions::max_depth, validates UTF-8 inside
// strings (a byte outside a string is a syntax error anyway, a byte-order mark
// included), keeps duplicate keys as separate tokens and tells integer tokens from
// float tokens. Not thread-safe; the text must outlive the reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "ormavel/core/json/error.h"

namespace ormavel::core::json {

struct ReadOptions {
  // Bytes after the first complete value: refused ("trailing characters") unless
  // this is set, as for request bodies, which ignore them unexamined.
  bool ignore_trailing_bytes = false;
  // Arrays and objects nested deeper than this fail with "recursion limit exceeded".
  // It also bounds the recursion of destroying and writing a parsed Value.
  std::size_t max_depth = 512;
};

enum class TokenKind {
  ObjectBegin,
  ObjectEnd,
  ArrayBegin,
  ArrayEnd,
  Key,       // text holds the decoded key
  String,    // text holds the decoded string
  Unsigned,  // a non-negative integer token that fits 64 bits: unsigned_value
  Signed,    // a negative integer token that fits 64 bits: signed_value
  Float,     // a fraction, an exponent, or an integer beyond 64 bits: float_value
  Bool,      // bool_value
  Null,
  End,  // after the top-level value
};

struct Token {
  Token() = default;
  explicit Token(TokenKind kind) : kind(kind) {}
  static Token boolean(bool value) {
    Token token(TokenKind::Bool);
    token.bool_value = value;
    return token;
  }

  TokenKind kind = TokenKind::End;
  std::string text;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;
  bool bool_value = false;
};

class Reader {
 public:
  explicit Reader(std::string_view text, ReadOptions options = {});
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The next token. After the top-level value it yields End once the rest of the text
  // has been checked (see ReadOptions), and End again on every later call. A syntax
  // error is returned with its position, and the reader stays failed.
  std::expected<Token, Error> next();

  // Line and byte column of the last byte consumed (line 1 column 0 before any).
  std::size_t line() const { return line_; }
  std::size_t column() const { return offset_ - line_start_; }

  // A syntax error at the current position.
  Error syntax_error(std::string text) const;

 private:
  enum class State { First, AfterKey, AfterValue };
  struct Frame {
    bool object;
    State state;
  };

  std::expected<Token, Error> value(unsigned char first);
  std::expected<Token, Error> string_token(TokenKind kind);
  std::expected<Token, Error> number(unsigned char first);
  // Consumes one or more digits; else the message of the failure.
  const char* digits();
  std::expected<Token, Error> literal(std::string_view word, Token token);
  std::expected<Token, Error> open(TokenKind kind, bool object);
  std::expected<void, Error> hex_escape(std::uint32_t& out);
  std::expected<Token, Error> fail(std::string text);
  bool at_end() const { return offset_ >= text_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(text_[offset_]); }
  void advance();
  void skip_whitespace();

  std::string_view text_;
  ReadOptions options_;
  std::vector<Frame> stack_;
  std::size_t offset_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
  bool top_done_ = false;
  bool finished_ = false;
  std::expected<void, Error> failed_;
};

// Length of the valid UTF-8 sequence at the start of `bytes`, or 0 with `invalid`
// set to the length of the maximal invalid prefix (at least 1). Requires non-empty input.
std::size_t utf8_sequence(std::string_view bytes, std::size_t& invalid);

}  // namespace ormavel::core::json
