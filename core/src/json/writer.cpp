/*
 * Turns values into JSON text in one buffer. Writer keeps one flag per open container telling
 * whether it has a member yet. before_value uses this to place commas and, in Pretty style,
 * newlines indented two spaces per level, while after_key_ keeps a value on its key's line.
 * Strings go through append_quoted, which copies plain runs, escapes ASCII specials and checks
 * non-ASCII runs as UTF-8. Begin and end calls must balance.
 */
#include "ormavel/core/json/writer.h"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "ormavel/core/json/reader.h"
#include "plain_run.h"

namespace ormavel::core::json {

namespace {

template <class F>
std::string format_shortest(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  const F magnitude = std::fabs(value);
  // Zero and magnitudes from 1e-5 up to below 1e16 use fixed notation; the rest use scientific.
  // to_chars without a precision writes the shortest text that reads back to the same value.
  const bool scientific = magnitude != 0 && (magnitude < F(1e-5) || magnitude >= F(1e16));
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value,
                                    scientific ? std::chars_format::scientific
                                               : std::chars_format::fixed);
  std::string text(buffer, result.ptr);
  if (!scientific) {
    // A whole number gains `.0`, so 1.0 prints as `1.0` and still reads as a float.
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
  }
  // to_chars writes "1e+16" and "1e-07"; the short form is "1e16" and "1e-7".
  const auto e = text.find('e');
  std::string exponent = text.substr(e + 1);
  std::string sign;
  if (exponent[0] == '-') sign = "-";
  exponent.erase(0, exponent[0] == '+' || exponent[0] == '-' ? 1 : 0);
  // Leading zeros are dropped but one digit is kept, so `07` becomes `7`.
  exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
  return text.substr(0, e) + "e" + sign + exponent;
}

template <class I>
void append_integer(std::string& out, I value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

}  // namespace

// The float overload gives the shortest text for a float, so 0.1f prints as `0.1`.
std::string format_float(float value) { return format_shortest(value); }
std::string format_float(double value) { return format_shortest(value); }

namespace {

void append_escaped_ascii(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: {
      constexpr char hex[] = "0123456789abcdef";
      const char escape[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
      out.append(escape, sizeof escape);
    }
  }
}

// A run of bytes from 0x80 up, which an ASCII byte or the end of the string
// closes: valid UTF-8 is kept as it is. nlohmann's serializer (escaping exactly
// the quote, the backslash and control characters, its replace mode turning
// invalid UTF-8 into U+FFFD) writes the rest; an invalid sequence never reaches
// past an ASCII byte, so the run alone comes out as it does inside the string.
void append_non_ascii(std::string& out, std::string_view run) {
  // A first pass checks every sequence; if all are valid, the run is appended unchanged.
  for (std::size_t at = 0; at < run.size();) {
    std::size_t invalid = 0;
    const std::size_t length = utf8_sequence(run.substr(at), invalid);
    if (length == 0) {
      const std::string replaced = nlohmann::json(std::string(run))
                                       .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      // The dump is a JSON string literal, so its first and last bytes, the quotes, are dropped.
      out.append(replaced, 1, replaced.size() - 2);
      return;
    }
    at += length;
  }
  out += run;
}

}  // namespace

void append_quoted(std::string& out, std::string_view value) {
  out += '"';
  const auto* bytes = reinterpret_cast<const unsigned char*>(value.data());
  const std::size_t size = value.size();
  for (std::size_t at = 0; at < size;) {
    std::size_t end = at + detail::plain_run(value.data() + at, value.data() + size);
    out.append(value.data() + at, end - at);
    if (end == size) break;
    // plain_run stops at a byte that needs work. Below 0x80 it is a quote, backslash or control
    // byte and is escaped alone; from 0x80 up, the whole non-ASCII run is handled together.
    if (bytes[end] < 0x80) {
      append_escaped_ascii(out, bytes[end]);
      at = end + 1;
      continue;
    }
    at = end;
    while (end < size && bytes[end] >= 0x80) ++end;
    append_non_ascii(out, value.substr(at, end - at));
    at = end;
  }
  out += '"';
}

std::string quote(std::string_view value) {
  std::string out;
  append_quoted(out, value);
  return out;
}

Writer::Writer(Style style) : style_(style) { out_.reserve(128); }

void Writer::newline() {
  out_ += '\n';
  out_.append(2 * has_members_.size(), ' ');
}

// Writes nothing right after a key or at the top level. Otherwise it writes a comma unless this is
// the container's first member, then a newline in Pretty style. For `[1,2]`, the first element
// sets the flag and the second writes the comma.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_members_.empty()) return;
  if (has_members_.back()) out_ += ',';
  has_members_.back() = true;
  if (style_ == Style::Pretty) newline();
}

void Writer::close(char bracket) {
  const bool had_members = has_members_.back();
  has_members_.pop_back();
  // An empty container closes on the same line, giving `[]` or `{}` even in Pretty style.
  if (had_members && style_ == Style::Pretty) newline();
  out_ += bracket;
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  has_members_.push_back(false);
}

void Writer::end_object() { close('}'); }

void Writer::begin_array() {
  before_value();
  out_ += '[';
  has_members_.push_back(false);
}

void Writer::end_array() { close(']'); }

void Writer::key(std::string_view name) {
  before_value();
  append_quoted(out_, name);
  out_ += style_ == Style::Pretty ? ": " : ":";
  after_key_ = true;
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void Writer::integer(std::int64_t value) {
  before_value();
  append_integer(out_, value);
}

void Writer::unsigned_integer(std::uint64_t value) {
  before_value();
  append_integer(out_, value);
}

void Writer::number(float value) {
  // NaN and infinities have no JSON form and are written as null.
  if (!std::isfinite(value)) return null();
  before_value();
  out_ += format_float(value);
}

void Writer::number(double value) {
  if (!std::isfinite(value)) return null();
  before_value();
  out_ += format_float(value);
}

void Writer::string(std::string_view value) {
  before_value();
  append_quoted(out_, value);
}

}  // namespace ormavel::core::json
