// Hand-written because the token stream, the messages and the positions are fixed
// to the byte; no packaged parser yields duplicate keys and integer/float tokens in order.
#include "ormavel/core/json/reader.h"

#include "c_locale_strtod.h"
#include "plain_run.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>

namespace ormavel::core::json {

namespace {

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Encodes a code point as one to four UTF-8 bytes, chosen by its size. For example, U+00E9 becomes
// 0xC3 0xA9, from 0xC0 | (0xE9 >> 6) and 0x80 | 0x29. The string reader passes only values up to
// 0x10FFFF that are not lone surrogates.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Converts a token that the number grammar has already checked; out of range
// means the value overflows a double.
std::errc to_double(const char* begin, const char* end, double& out) {
#if !defined(_LIBCPP_VERSION)
  // libc++ (used by the fuzz build) has no floating-point from_chars.
  const std::errc ec = std::from_chars(begin, end, out).ec;
  if (ec != std::errc::result_out_of_range) return ec;
#endif
  // from_chars reports underflow and overflow alike: the value tells them apart.
  out = c_locale_strtod(begin, end);
  // An underflowing token such as 1e-400 comes back finite and counts as success.
  return std::isinf(out) ? std::errc::result_out_of_range : std::errc{};
}

}  // namespace

// Checks the UTF-8 sequence at the start of a non-empty view and returns its length, or 0 if it is
// invalid. On failure `invalid` holds how many bytes form the bad prefix, which callers skip. The
// allowed second-byte range rejects overlong forms, surrogates and code points above U+10FFFF. For
// example, E0 80 fails at byte 1, because after E0 the second byte must be A0 to BF.
std::size_t utf8_sequence(std::string_view bytes, std::size_t& invalid) {
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  invalid = 1;
  if (b0 < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  // C0 and C1 could only start overlong forms, and F5 and above would exceed U+10FFFF, so these
  // bytes fall to the else branch with invalid = 1.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= bytes.size()) {
      invalid = i;
      return 0;
    }
    const auto b = static_cast<unsigned char>(bytes[i]);
    const bool ok = i == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
    if (!ok) {
      invalid = i;
      return 0;
    }
  }
  return length;
}

Reader::Reader(std::string_view text, ReadOptions options) : text_(text), options_(options) {}

Error Reader::syntax_error(std::string text) const {
  return Error{ErrorKind::Syntax, std::move(text), {}, line(), column()};
}

// Stores the error in failed_ before returning it, so every later next() returns the same error
// instead of reading on.
std::expected<Token, Error> Reader::fail(std::string text) {
  failed_ = std::unexpected(syntax_error(std::move(text)));
  return std::unexpected(failed_.error());
}

// Moves past one byte, which must exist. A newline bumps line_ and records where the new line
// starts.
void Reader::advance() {
  if (text_[offset_] == '\n') {
    ++line_;
    line_start_ = offset_ + 1;
  }
  ++offset_;
}

void Reader::skip_whitespace() {
  while (!at_end()) {
    const unsigned char c = peek();
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    advance();
  }
}

// Returns the next token, or the stored error. The stack holds one frame per open container. When
// the stack is empty, the top value is read; once top_done_ is set, only whitespace may follow
// unless trailing bytes are ignored. From then on each call returns a default Token.
std::expected<Token, Error> Reader::next() {
  if (!failed_) return std::unexpected(failed_.error());
  if (finished_) return Token{};
  skip_whitespace();
  if (stack_.empty()) {
    if (top_done_) {
      if (!options_.ignore_trailing_bytes && !at_end()) {
        // The first trailing byte is consumed, so the reported column points just past it.
        advance();
        return fail("trailing characters");
      }
      finished_ = true;
      return Token{};
    }
    if (at_end()) return fail("EOF while parsing a value");
    const unsigned char c = peek();
    advance();
    return value(c);
  }

  Frame& frame = stack_.back();
  if (!frame.object) {
    if (at_end()) return fail("EOF while parsing a list");
    unsigned char c = peek();
    advance();
    if (frame.state == State::First) {
      if (c == ']') {
        stack_.pop_back();
        if (stack_.empty()) top_done_ = true;
        return Token(TokenKind::ArrayEnd);
      }
    } else if (c == ']') {
      stack_.pop_back();
      if (stack_.empty()) top_done_ = true;
      return Token(TokenKind::ArrayEnd);
    } else if (c != ',') {
      return fail("expected `,` or `]`");
    } else {
      skip_whitespace();
      if (at_end()) return fail("EOF while parsing a value");
      c = peek();
      advance();
      // `[1,]` is rejected here, after the comma and any whitespace have been consumed.
      if (c == ']') return fail("trailing comma");
    }
    // The state is set before value() because open() may push a frame and move stack_'s storage,
    // after which `frame` must not be touched.
    frame.state = State::AfterValue;
    return value(c);
  }

  if (at_end()) return fail("EOF while parsing an object");
  unsigned char c = peek();
  advance();
  switch (frame.state) {
    case State::AfterKey: {
      if (c != ':') return fail("expected `:`");
      skip_whitespace();
      if (at_end()) return fail("EOF while parsing a value");
      c = peek();
      advance();
      frame.state = State::AfterValue;
      return value(c);
    }
    case State::AfterValue:
      if (c == '}') break;
      if (c != ',') return fail("expected `,` or `}`");
      skip_whitespace();
      if (at_end()) return fail("EOF while parsing an object");
      c = peek();
      advance();
      // `{"a":1,}` fails here. Otherwise the byte after the comma must open the next key, which
      // the First case below checks.
      if (c == '}') return fail("trailing comma");
      [[fallthrough]];
    case State::First:
      // A closing brace is accepted only right after `{`. Arriving by fallthrough, the state is
      // still AfterValue, so the byte goes on to the key check.
      if (c == '}' && frame.state == State::First) break;
      if (c != '"') return fail("key must be a string");
      frame.state = State::AfterKey;
      return string_token(TokenKind::Key);
  }
  // Both breaks land here to close the object; emptying the stack marks the top value as done.
  stack_.pop_back();
  if (stack_.empty()) top_done_ = true;
  return Token(TokenKind::ObjectEnd);
}

// Dispatches on a value's first byte, which the caller has already consumed. Containers push a
// frame and yield only their begin token; scalars are read to their end.
std::expected<Token, Error> Reader::value(unsigned char first) {
  if (first == '{') return open(TokenKind::ObjectBegin, true);
  if (first == '[') return open(TokenKind::ArrayBegin, false);
  // A scalar at the top completes the text; after a failure the flag is never read.
  if (stack_.empty()) top_done_ = true;
  switch (first) {
    case '"':
      return string_token(TokenKind::String);
    case 'n':
      return literal("ull", Token(TokenKind::Null));
    case 't':
      return literal("rue", Token::boolean(true));
    case 'f':
      return literal("alse", Token::boolean(false));
    default:
      if (first == '-' || is_digit(first)) return number(first);
      return fail("expected value");
  }
}

std::expected<Token, Error> Reader::open(TokenKind kind, bool object) {
  // Nesting deeper than max_depth fails as the container opens. With max_depth 2, `[[[` fails at
  // the third `[`, and max_depth 0 rejects every container.
  if (stack_.size() >= options_.max_depth) return fail("recursion limit exceeded");
  stack_.push_back(Frame{object, State::First});
  return Token(kind);
}

// Matches the rest of a keyword after its first letter. `nul` followed by end of text is an EOF
// error, while `nulx` fails on the x, with the x consumed.
std::expected<Token, Error> Reader::literal(std::string_view rest, Token token) {
  for (const char expected : rest) {
    if (at_end()) return fail("EOF while parsing a value");
    const char c = static_cast<char>(peek());
    advance();
    if (c != expected) return fail("expected ident");
  }
  return token;
}

// Reads a run of at least one digit for a fraction or exponent, returning an error message or
// null. A non-digit is consumed first, so `1.e5` fails with the position just past the e.
const char* Reader::digits() {
  if (at_end()) return "EOF while parsing a value";
  if (!is_digit(peek())) {
    advance();
    return "invalid number";
  }
  while (!at_end() && is_digit(peek())) advance();
  return nullptr;
}

std::expected<Token, Error> Reader::number(unsigned char first) {
  const std::size_t start = offset_ - 1;
  const bool negative = first == '-';
  if (negative) {
    if (at_end()) return fail("EOF while parsing a value");
    first = peek();
    advance();
    if (!is_digit(first)) return fail("invalid number");
  }
  bool is_float = false;
  // A leading zero may not be followed by digits: `0` and `0.5` pass, but `01` fails.
  if (first == '0') {
    if (!at_end() && is_digit(peek())) {
      advance();
      return fail("invalid number");
    }
  } else {
    while (!at_end() && is_digit(peek())) advance();
  }
  if (!at_end() && peek() == '.') {
    is_float = true;
    advance();
    if (const char* error = digits()) return fail(error);
  }
  if (!at_end() && (peek() == 'e' || peek() == 'E')) {
    is_float = true;
    advance();
    if (!at_end() && (peek() == '+' || peek() == '-')) advance();
    if (const char* error = digits()) return fail(error);
  }
  const char* begin = text_.data() + start;
  const char* end = text_.data() + offset_;
  // Plain integers are parsed as int64 when negative and as uint64 otherwise. A value that does
  // not fit, such as 18446744073709551616, falls through and becomes a Float token rather than an
  // error.
  if (!is_float) {
    Token token;
    if (negative) {
      auto [p, ec] = std::from_chars(begin, end, token.signed_value);
      if (ec == std::errc{} && p == end) {
        // "-0" is no negative number: it reads like 0.
        token.kind = token.signed_value == 0 ? TokenKind::Unsigned : TokenKind::Signed;
        return token;
      }
    } else {
      auto [p, ec] = std::from_chars(begin, end, token.unsigned_value);
      if (ec == std::errc{} && p == end) {
        token.kind = TokenKind::Unsigned;
        return token;
      }
    }
  }
  Token token(TokenKind::Float);
  const std::errc ec = to_double(begin, end, token.float_value);
  // Only a magnitude beyond double range fails, for example `1e400`.
  if (ec != std::errc{} || std::isinf(token.float_value)) return fail("number out of range");
  return token;
}

// Reads exactly four hex digits of either case, most significant first, so `00e9` gives 0xE9. The
// error is stored in failed_ here because this method returns no Token for fail() to build.
std::expected<void, Error> Reader::hex_escape(std::uint32_t& out) {
  out = 0;
  for (int i = 0; i < 4; ++i) {
    if (at_end()) {
      failed_ = std::unexpected(syntax_error("EOF while parsing a string"));
      return std::unexpected(failed_.error());
    }
    const unsigned char c = peek();
    advance();
    std::uint32_t digit;
    if (is_digit(c)) {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      failed_ = std::unexpected(syntax_error("invalid escape"));
      return std::unexpected(failed_.error());
    }
    out = out * 16 + digit;
  }
  return {};
}

// Reads a string body, whose opening quote the caller has consumed, into the token text and
// unescapes it. Used for both string values and object keys.
std::expected<Token, Error> Reader::string_token(TokenKind kind) {
  Token token(kind);
  std::string& out = token.text;
  for (;;) {
    // A run of bytes that stand for themselves moves in one append; none of them
    // is a newline, so the line stays as it is.
    const std::size_t run = detail::plain_run(text_.data() + offset_, text_.data() + text_.size());
    out.append(text_.data() + offset_, run);
    offset_ += run;
    if (at_end()) return fail("EOF while parsing a string");
    const unsigned char c = peek();
    if (c == '"') {
      advance();
      return token;
    }
    // A raw control byte, even a literal newline, ends the string with an error; it has to be
    // escaped.
    if (c < 0x20) {
      advance();
      return fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
    // Valid multi-byte UTF-8 is copied unchanged. On a bad sequence, the offending bytes are
    // skipped first so the error position lies after them.
    if (c >= 0x80) {
      std::size_t invalid = 0;
      const std::size_t length = utf8_sequence(text_.substr(offset_), invalid);
      if (length == 0) {
        for (std::size_t i = 0; i < invalid; ++i) advance();
        return fail("invalid unicode code point");
      }
      out.append(text_.substr(offset_, length));
      offset_ += length;  // bytes from 0x80 up: no newline among them
      continue;
    }
    advance();
    if (c != '\\') {
      out += static_cast<char>(c);
      continue;
    }
    if (at_end()) return fail("EOF while parsing a string");
    const unsigned char e = peek();
    advance();
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        std::uint32_t unit;
        if (auto r = hex_escape(unit); !r) return std::unexpected(r.error());
        // A low surrogate with no high surrogate before it is rejected.
        if (unit >= 0xDC00 && unit <= 0xDFFF) return fail("lone leading surrogate in hex escape");
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          if (at_end()) return fail("EOF while parsing a string");
          if (peek() != '\\') {
            advance();
            return fail("unexpected end of hex escape");
          }
          advance();
          if (at_end()) return fail("EOF while parsing a string");
          if (peek() != 'u') {
            advance();
            return fail("unexpected end of hex escape");
          }
          advance();
          std::uint32_t low;
          if (auto r = hex_escape(low); !r) return std::unexpected(r.error());
          if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, unit);
        break;
      }
      default:
        return fail("invalid escape");
    }
  }
}

}  // namespace ormavel::core::json
