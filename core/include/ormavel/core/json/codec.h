// The pull decoder that codecs read through, its two token sources (JSON text and
// a parsed Value), and the codecs of the standard types: bool, integers (refusing
// fractions and out-of-range values, negatives for unsigned), float and double (any
// number), std::string, Value, std::optional (null is none), std::vector and
// std::map<std::string, T> (a key given twice keeps the later value).
//
// A type of its own gets a specialisation of Codec<T> with
//   static bool read(Decoder&, T&);         // false once the decoder holds the failure
//   static void write(Writer&, const T&);
// Not thread-safe: one Decoder per read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "ormavel/core/json/error.h"
#include "ormavel/core/json/reader.h"
#include "ormavel/core/json/value.h"
#include "ormavel/core/json/writer.h"

namespace ormavel::core::json {

// A stream of tokens that a Decoder pulls from: JSON text or a Value.
class Source {
 public:
  virtual ~Source() = default;
  [[nodiscard]] virtual std::expected<Token, Error> next() = 0;
  virtual std::size_t line() const = 0;  // 0 when the source has no text positions
  virtual std::size_t column() const = 0;
  // The failure for a record's array form that goes on after the last field.
  virtual Error too_many_elements() const = 0;
};

// Pulls tokens for the codecs and keeps the failure with its field path. Custom codecs
// use it too. Every bool-returning call returns false once a failure is recorded.
class Decoder {
 public:
  explicit Decoder(Source& source) : source_(source) {}
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  bool next(Token& out);
  bool peek(const Token*& out);
  // Drops the rest of the value that `first` opened.
  bool skip(const Token& first);

  bool fail(ErrorKind kind, std::string text);
  // "invalid type: {found}, expected {expected}"
  bool invalid_type(const Token& found, std::string_view expected);
  // Checks an integer token against [min, max] for a type named `name` ("u32").
  bool integer_in_range(const Token& token, std::string_view name, std::int64_t min,
                        std::uint64_t max);

  // The key is kept as a view: REQUIRES that its text outlives the matching pop().
  void push_key(std::string_view key) { path_.push_back({key, 0, false}); }
  void push_index(std::size_t index) { path_.push_back({{}, index, true}); }
  void pop() { path_.pop_back(); }

  Source& source() { return source_; }
  Error take_error() { return std::move(*error_); }

 private:
  std::string current_path() const;

  Source& source_;
  std::optional<Token> peeked_;
  // The path is spelt out only when a failure is recorded.
  struct Segment {
    std::string_view key;
    std::size_t index;
    bool is_index;
  };
  std::vector<Segment> path_;
  std::optional<Error> error_;
};

// The "found" words of type errors: "integer `5`", "string \"x\"", "map", ...
std::string describe(const Token& token);
// "unknown variant `x`, expected one of `a`, `b`" and its field counterpart.
std::string unknown_word(std::string_view what, std::string_view word,
                         const std::vector<std::string_view>& known);

// Reading and writing of one type: specialise for a custom type.
template <class T>
struct Codec;

template <>
struct Codec<bool> {
  static bool read(Decoder& d, bool& out);
  static void write(Writer& w, bool value) { w.boolean(value); }
};

template <>
struct Codec<std::string> {
  static bool read(Decoder& d, std::string& out);
  static void write(Writer& w, const std::string& value) { w.string(value); }
};

template <>
struct Codec<float> {
  static bool read(Decoder& d, float& out);
  static void write(Writer& w, float value) { w.number(value); }
};

template <>
struct Codec<double> {
  static bool read(Decoder& d, double& out);
  static void write(Writer& w, double value) { w.number(value); }
};

template <>
struct Codec<Value> {
  static bool read(Decoder& d, Value& out);
  static void write(Writer& w, const Value& value) { json::write(w, value); }
};

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Codec<T> {
  static constexpr std::string_view name() {
    constexpr std::string_view names[] = {"u8", "u16", "u32", "u64", "i8", "i16", "i32", "i64"};
    const std::size_t width = sizeof(T) == 1 ? 0 : sizeof(T) == 2 ? 1 : sizeof(T) == 4 ? 2 : 3;
    return names[width + (std::is_signed_v<T> ? 4 : 0)];
  }
  static bool read(Decoder& d, T& out) {
    Token token;
    if (!d.next(token)) return false;
    if (!d.integer_in_range(token, name(), std::numeric_limits<T>::min(),
                            std::numeric_limits<T>::max()))
      return false;
    out = token.kind == TokenKind::Unsigned ? static_cast<T>(token.unsigned_value)
                                            : static_cast<T>(token.signed_value);
    return true;
  }
  static void write(Writer& w, T value) {
    if constexpr (std::is_signed_v<T>) {
      w.integer(value);
    } else {
      w.unsigned_integer(value);
    }
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static bool read(Decoder& d, std::optional<T>& out) {
    const Token* ahead = nullptr;
    if (!d.peek(ahead)) return false;
    if (ahead->kind == TokenKind::Null) {
      Token null_token;
      out.reset();
      return d.next(null_token);
    }
    T value{};
    if (!Codec<T>::read(d, value)) return false;
    out = std::move(value);
    return true;
  }
  static void write(Writer& w, const std::optional<T>& value) {
    if (value) {
      Codec<T>::write(w, *value);
    } else {
      w.null();
    }
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static bool read(Decoder& d, std::vector<T>& out) {
    Token token;
    if (!d.next(token)) return false;
    if (token.kind != TokenKind::ArrayBegin) return d.invalid_type(token, "a sequence");
    out.clear();
    for (std::size_t index = 0;; ++index) {
      const Token* ahead = nullptr;
      if (!d.peek(ahead)) return false;
      if (ahead->kind == TokenKind::ArrayEnd) return d.next(token);
      d.push_index(index);
      // Read in place; after a failure the caller drops `out` anyway.
      if (!Codec<T>::read(d, out.emplace_back())) return false;
      d.pop();
    }
  }
  static void write(Writer& w, const std::vector<T>& value) {
    w.begin_array();
    for (const auto& element : value) Codec<T>::write(w, element);
    w.end_array();
  }
};

// A key given twice keeps the later value.
template <class T>
struct Codec<std::map<std::string, T>> {
  static bool read(Decoder& d, std::map<std::string, T>& out) {
    Token token;
    if (!d.next(token)) return false;
    if (token.kind != TokenKind::ObjectBegin) return d.invalid_type(token, "a map");
    out.clear();
    for (;;) {
      if (!d.next(token)) return false;
      if (token.kind == TokenKind::ObjectEnd) return true;
      d.push_key(token.text);
      T element{};
      if (!Codec<T>::read(d, element)) return false;
      d.pop();
      out.insert_or_assign(std::move(token.text), std::move(element));
    }
  }
  static void write(Writer& w, const std::map<std::string, T>& value) {
    w.begin_object();
    for (const auto& [key, element] : value) {
      w.key(key);
      Codec<T>::write(w, element);
    }
    w.end_object();
  }
};

// A Source over JSON text.
class TextSource final : public Source {
 public:
  TextSource(std::string_view text, ReadOptions options) : reader_(text, options) {}
  [[nodiscard]] std::expected<Token, Error> next() override { return reader_.next(); }
  std::size_t line() const override { return reader_.line(); }
  std::size_t column() const override { return reader_.column(); }
  Error too_many_elements() const override { return reader_.syntax_error("trailing characters"); }

 private:
  Reader reader_;
};

// A Source over a Value; its failures have no position.
class ValueSource final : public Source {
 public:
  explicit ValueSource(const Value& value) { stack_.push_back({&value, 0, false}); }
  [[nodiscard]] std::expected<Token, Error> next() override;
  std::size_t line() const override { return 0; }
  std::size_t column() const override { return 0; }
  Error too_many_elements() const override;

 private:
  struct Frame {
    const Value* value;
    std::size_t index;  // next element or member
    bool opened;
  };
  std::vector<Frame> stack_;
  bool key_pending_ = false;
  std::size_t last_array_size_ = 0;  // of the array whose element was started last
};

}  // namespace ormavel::core::json
