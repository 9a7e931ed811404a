#include "ormavel/core/json/writer.h"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

namespace ormavel::core::json {

namespace {

template <class F>
std::string format_shortest(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  const F magnitude = std::fabs(value);
  const bool scientific = magnitude != 0 && (magnitude < F(1e-5) || magnitude >= F(1e16));
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value,
                                    scientific ? std::chars_format::scientific
                                               : std::chars_format::fixed);
  std::string text(buffer, result.ptr);
  if (!scientific) {
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
  }
  // to_chars writes "1e+16" and "1e-07"; the short form is "1e16" and "1e-7".
  const auto e = text.find('e');
  std::string exponent = text.substr(e + 1);
  std::string sign;
  if (exponent[0] == '-') sign = "-";
  exponent.erase(0, exponent[0] == '+' || exponent[0] == '-' ? 1 : 0);
  exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
  return text.substr(0, e) + "e" + sign + exponent;
}

}  // namespace

std::string format_float(float value) { return format_shortest(value); }
std::string format_float(double value) { return format_shortest(value); }

std::string quote(std::string_view value) {
  // nlohmann's serializer escapes exactly the quote, the backslash and control
  // characters, and its replace mode turns invalid UTF-8 into U+FFFD.
  return nlohmann::json(std::string(value))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Writer::Writer(Style style) : style_(style) { out_.reserve(128); }

void Writer::newline() {
  out_ += '\n';
  out_.append(2 * has_members_.size(), ' ');
}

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
  out_ += quote(name);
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
  out_ += std::to_string(value);
}

void Writer::unsigned_integer(std::uint64_t value) {
  before_value();
  out_ += std::to_string(value);
}

void Writer::number(float value) {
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
  out_ += quote(value);
}

}  // namespace ormavel::core::json
