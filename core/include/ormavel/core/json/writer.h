// Writing JSON text: a compact form without whitespace and a pretty form with two
// blanks of indentation per level and no newline after the last brace.
//
// Writing cannot fail: invalid UTF-8 in a string is written as U+FFFD, and a float
// that is not finite is written as null. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ormavel::core::json {

enum class Style { Compact, Pretty };

// The caller keeps the calls well nested (a key before each object member's value).
class Writer {
 public:
  explicit Writer(Style style = Style::Compact);

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);

  void null();
  void boolean(bool value);
  void integer(std::int64_t value);
  void unsigned_integer(std::uint64_t value);
  void number(float value);
  void number(double value);
  void string(std::string_view value);

  // Room for `bytes` of text at once, for a caller that knows roughly how much comes.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void close(char bracket);
  void newline();

  Style style_;
  std::string out_;
  std::vector<bool> has_members_;  // one entry per open container
  bool after_key_ = false;
};

// Shortest text that reads back as the same value, with ".0" after a whole number
// (10 → "10.0"); exponent form below 1e-5 and from 1e16 up ("1e16", "1e-7").
// Non-finite values give "inf", "-inf" or "NaN" (the writer writes null instead).
std::string format_float(float value);
std::string format_float(double value);

// The JSON string literal of `value`: quote, backslash and control characters
// escaped, everything else as it is, invalid UTF-8 replaced by U+FFFD.
std::string quote(std::string_view value);
// The same, appended to `out`.
void append_quoted(std::string& out, std::string_view value);

}  // namespace ormavel::core::json
