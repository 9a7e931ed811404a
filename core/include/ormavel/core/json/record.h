// Declarative reading and writing of typed records.
//
// A record type declares its fields once, and the same declaration drives reading
// and writing:
//
//   struct Plan { std::string name; std::optional<std::uint32_t> minutes; bool run = false; };
//   constexpr auto json_record(std::type_identity<Plan>) {
//     return json::record<Plan>("Plan", json::field("name", &Plan::name),
//                               json::field("minutes", &Plan::minutes),
//                               json::field("run", &Plan::run, {.defaulted = true}));
//   }
//
// Reading accepts the object form and the array form (the values in declaration order),
// skips unknown keys whatever their value, refuses a known key given twice before its
// value is read, and checks required fields at the closing brace in declaration order.
// Absence rules: a plain field is required; an optional<> field is none when absent or
// null (but required as an array element); a `defaulted` field keeps the value of a
// default-constructed record when absent (object) or missing at the end (array).
// Word enums declare `json_words(std::type_identity<E>)` returning json::words<E>(...).
//
// Errors come in the order in which the bytes meet them; data errors carry the field
// path ("paths[2]") and, when read from text, the position.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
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
  virtual std::expected<Token, Error> next() = 0;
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

  void push_key(std::string_view key);
  void push_index(std::size_t index);
  void pop() { path_.pop_back(); }

  Source& source() { return source_; }
  Error take_error() { return std::move(*error_); }

 private:
  std::string current_path() const;

  Source& source_;
  std::optional<Token> peeked_;
  std::vector<std::string> path_;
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

struct FieldOptions {
  bool defaulted = false;        // absent keeps the default-constructed value
  bool null_as_default = false;  // null reads like an absent key
  bool omit_if_none = false;     // an optional field that is none is not written
  std::string_view alias = {};   // a second key read as this field
};

template <class C, class M>
struct Field {
  using Member = M;
  std::string_view key;
  M C::*member;
  FieldOptions options;
  bool matches(std::string_view name) const {
    return name == key || (!options.alias.empty() && name == options.alias);
  }
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view key, M C::*member, FieldOptions options = {}) {
  return Field<C, M>{key, member, options};
}

template <class C, class... F>
struct Record {
  std::string_view name;
  std::tuple<F...> fields;
  bool deny_unknown = false;

  // Unknown keys then fail with "unknown field `{}`, expected ...".
  constexpr Record deny_unknown_fields() const {
    Record copy = *this;
    copy.deny_unknown = true;
    return copy;
  }
};

template <class C, class... F>
constexpr Record<C, F...> record(std::string_view name, F... fields) {
  return Record<C, F...>{name, std::tuple<F...>{fields...}};
}

template <class E>
struct Words {
  std::vector<std::pair<E, std::string_view>> words;
};

template <class E>
Words<E> words(std::initializer_list<std::pair<E, std::string_view>> list) {
  return Words<E>{std::vector<std::pair<E, std::string_view>>(list)};
}

template <class T>
concept RecordType = requires { json_record(std::type_identity<T>{}); };
template <class T>
concept WordEnum = std::is_enum_v<T> && requires { json_words(std::type_identity<T>{}); };

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// The record read helpers that do not depend on the field types.
bool read_record_start(Decoder& d, std::string_view name, Token& first);
bool unknown_key(Decoder& d, std::string_view key, bool deny,
                 const std::vector<std::string_view>& known);
bool missing_element(Decoder& d, std::string_view name, std::size_t index, std::size_t count);
bool end_of_elements(Decoder& d);
bool read_enum_word(Decoder& d, const std::vector<std::string_view>& known, std::size_t& index);

template <class C, class... F, std::size_t... I>
bool read_object(Decoder& d, const Record<C, F...>& rec, C& out, std::index_sequence<I...>) {
  constexpr std::size_t count = sizeof...(F);
  std::array<bool, count> seen{};
  Token token;
  for (;;) {
    if (!d.next(token)) return false;
    if (token.kind == TokenKind::ObjectEnd) break;
    const std::string key = std::move(token.text);
    bool matched = false;
    bool ok = true;
    auto try_field = [&](const auto& f, std::size_t index) {
      if (matched || !f.matches(key)) return;
      matched = true;
      if (seen[index]) {
        ok = d.fail(ErrorKind::Data, "duplicate field `" + std::string(f.key) + "`");
        return;
      }
      seen[index] = true;
      d.push_key(key);
      const Token* ahead = nullptr;
      if (f.options.null_as_default) {
        if (!(ok = d.peek(ahead))) return;
        if (ahead->kind == TokenKind::Null) {
          Token null_token;
          ok = d.next(null_token);
          d.pop();
          return;
        }
      }
      ok = Codec<typename std::decay_t<decltype(f)>::Member>::read(d, out.*(f.member));
      if (ok) d.pop();
    };
    (try_field(std::get<I>(rec.fields), I), ...);
    if (!ok) return false;
    if (!matched) {
      std::vector<std::string_view> known;
      if (rec.deny_unknown) (known.push_back(std::get<I>(rec.fields).key), ...);
      if (!unknown_key(d, key, rec.deny_unknown, known)) return false;
    }
  }
  bool ok = true;
  auto check = [&](const auto& f, std::size_t index) {
    using M = typename std::decay_t<decltype(f)>::Member;
    if (!ok || seen[index] || f.options.defaulted) return;
    if constexpr (is_optional<M>::value) {
      out.*(f.member) = std::nullopt;
    } else {
      ok = d.fail(ErrorKind::Data, "missing field `" + std::string(f.key) + "`");
    }
  };
  (check(std::get<I>(rec.fields), I), ...);
  return ok;
}

template <class C, class... F, std::size_t... I>
bool read_array(Decoder& d, const Record<C, F...>& rec, C& out, std::index_sequence<I...>) {
  bool ok = true;
  auto element = [&](const auto& f, std::size_t index) {
    if (!ok) return;
    const Token* ahead = nullptr;
    if (!(ok = d.peek(ahead))) return;
    if (ahead->kind == TokenKind::ArrayEnd) {
      if (!f.options.defaulted) ok = missing_element(d, rec.name, index, sizeof...(F));
      return;
    }
    d.push_key(f.key);
    if (f.options.null_as_default && ahead->kind == TokenKind::Null) {
      Token null_token;
      ok = d.next(null_token);
    } else {
      ok = Codec<typename std::decay_t<decltype(f)>::Member>::read(d, out.*(f.member));
    }
    if (ok) d.pop();
  };
  (element(std::get<I>(rec.fields), I), ...);
  return ok && end_of_elements(d);
}

template <class M>
void write_member(Writer& w, std::string_view key, const M& value, const FieldOptions& options) {
  if constexpr (is_optional<M>::value) {
    if (options.omit_if_none && !value) return;
  }
  w.key(key);
  Codec<M>::write(w, value);
}

}  // namespace detail

template <RecordType T>
struct Codec<T> {
  static bool read(Decoder& d, T& out) {
    static const auto rec = json_record(std::type_identity<T>{});
    constexpr auto indices = std::make_index_sequence<std::tuple_size_v<decltype(rec.fields)>>{};
    Token first;
    if (!detail::read_record_start(d, rec.name, first)) return false;
    if (first.kind == TokenKind::ObjectBegin) return detail::read_object(d, rec, out, indices);
    return detail::read_array(d, rec, out, indices);
  }
  static void write(Writer& w, const T& value) {
    static const auto rec = json_record(std::type_identity<T>{});
    w.begin_object();
    std::apply([&](const auto&... f) { (detail::write_member(w, f.key, value.*(f.member), f.options), ...); },
               rec.fields);
    w.end_object();
  }
};

template <WordEnum E>
struct Codec<E> {
  static const Words<E>& table() {
    static const Words<E> words = json_words(std::type_identity<E>{});
    return words;
  }
  static bool read(Decoder& d, E& out) {
    std::vector<std::string_view> known;
    for (const auto& [value, word] : table().words) known.push_back(word);
    std::size_t index = 0;
    if (!detail::read_enum_word(d, known, index)) return false;
    out = table().words[index].first;
    return true;
  }
  static void write(Writer& w, const E& value) {
    for (const auto& [candidate, word] : table().words) {
      if (candidate == value) return w.string(word);
    }
    w.null();
  }
};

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
      T element{};
      if (!Codec<T>::read(d, element)) return false;
      d.pop();
      out.push_back(std::move(element));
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
  std::expected<Token, Error> next() override { return reader_.next(); }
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
  std::expected<Token, Error> next() override;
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

namespace detail {
bool finish(Decoder& d);
}

// Reads a T from JSON text. The whole text must be the one value (but see
// ReadOptions::ignore_trailing_bytes).
template <class T>
std::expected<T, Error> from_text(std::string_view text, ReadOptions options = {}) {
  TextSource source(text, options);
  Decoder decoder(source);
  T out{};
  if (!Codec<T>::read(decoder, out) || !detail::finish(decoder))
    return std::unexpected(decoder.take_error());
  return out;
}

// Reads a T from an already parsed value by the same rules.
template <class T>
std::expected<T, Error> from_value(const Value& value) {
  ValueSource source(value);
  Decoder decoder(source);
  T out{};
  if (!Codec<T>::read(decoder, out)) return std::unexpected(decoder.take_error());
  return out;
}

template <class T>
std::string to_text(const T& value, Style style = Style::Compact) {
  Writer writer(style);
  Codec<T>::write(writer, value);
  return writer.take();
}

}  // namespace ormavel::core::json
