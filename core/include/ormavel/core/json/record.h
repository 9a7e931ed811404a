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
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "ormavel/core/json/codec.h"

namespace ormavel::core::json {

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

namespace detail {
bool finish(Decoder& d);
}

// Reads a T from JSON text. The whole text must be the one value (but see
// ReadOptions::ignore_trailing_bytes).
template <class T>
[[nodiscard]] std::expected<T, Error> from_text(std::string_view text, ReadOptions options = {}) {
  TextSource source(text, options);
  Decoder decoder(source);
  T out{};
  if (!Codec<T>::read(decoder, out) || !detail::finish(decoder))
    return std::unexpected(decoder.take_error());
  return out;
}

// Reads a T from an already parsed value by the same rules.
template <class T>
[[nodiscard]] std::expected<T, Error> from_value(const Value& value) {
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
