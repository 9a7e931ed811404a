// What every cloud wire record shares: field presence options, the identifier
// that may arrive as a string or an integer, the two one-member answer
// envelopes and `parse_json_answer`, which reads a 2xx answer into a record.
//
// Records are plain values declared with the JSON module's record codec:
// compact JSON with keys in declaration order when written, none-fields left
// out; unknown keys skipped, repeated keys refused and the array form
// accepted when read.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "ormavel/core/api/client.h"
#include "ormavel/core/api/error.h"
#include "ormavel/core/http/client.h"
#include "ormavel/core/json/record.h"

namespace ormavel::core::api {

// Arrays and objects in a cloud answer nested deeper than this refuse it.
inline constexpr std::size_t kAnswerMaxDepth = 127;

namespace wire {
// Absent, null (for optional<>) or missing at the end of the array form: none;
// none is not written.
inline constexpr json::FieldOptions kOptional{.defaulted = true, .omit_if_none = true};
// Absent keeps the member's initial value; null is refused.
inline constexpr json::FieldOptions kDefault{.defaulted = true};
// Absent or null keeps the member's initial value.
inline constexpr json::FieldOptions kNullAsDefault{.defaulted = true, .null_as_default = true};
}  // namespace wire

// An identifier that the service may send as a JSON string or integer; an
// integer is kept as its decimal text. Anything else refuses the answer with
// "expected string or integer". Written as a string.
struct IdText {
  std::string value;
  bool operator==(const IdText&) const = default;
};

// {"data": T}; also read from the array form [T]. Any other JSON kind is refused
// with "expected struct Response with 1 element".
template <class T>
struct Response {
  T data;
};

// {"data": T}, named "Wrapper" in refusals.
template <class T>
struct Wrapper {
  T data;
};

// Reads a 2xx answer's body as T (at most kAnswerMaxDepth levels). A refusal is
// logged with a redacted 800-character preview and returned as InvalidResponse.
template <class T>
[[nodiscard]] std::expected<T, ApiError> parse_json_answer(const http::Response& answer) {
  auto read = json::from_text<T>(answer.body, json::ReadOptions{.max_depth = kAnswerMaxDepth});
  if (!read) return std::unexpected(parse_failure(answer.url, read.error().message(), answer.body));
  return std::move(*read);
}

namespace detail {

// Reads an object or array form through `rec`; any other first token is refused
// with "expected {expected}".
template <class C, class... F>
bool read_record_expecting(json::Decoder& d, const json::Record<C, F...>& rec, C& out,
                           std::string_view expected) {
  const json::Token* ahead = nullptr;
  if (!d.peek(ahead)) return false;
  json::Token first;
  const bool compound = ahead->kind == json::TokenKind::ObjectBegin ||
                        ahead->kind == json::TokenKind::ArrayBegin;
  if (!d.next(first)) return false;
  if (!compound) return d.invalid_type(first, expected);
  constexpr auto indices = std::make_index_sequence<sizeof...(F)>{};
  if (first.kind == json::TokenKind::ObjectBegin) return json::detail::read_object(d, rec, out, indices);
  return json::detail::read_array(d, rec, out, indices);
}

// A record of one member `key` (an answer envelope): refusals name it as
// "struct {name} with 1 element" when the answer is neither object nor array.
template <class E, class T>
bool read_envelope(json::Decoder& d, E& out, T E::*member, std::string_view name,
                   std::string_view key) {
  const auto rec = json::record<E>(name, json::field(key, member));
  const std::string expected = "struct " + std::string(name) + " with 1 element";
  return read_record_expecting(d, rec, out, expected);
}

template <class T>
void write_envelope(json::Writer& w, std::string_view key, const T& value) {
  w.begin_object();
  w.key(key);
  json::Codec<T>::write(w, value);
  w.end_object();
}

}  // namespace detail
}  // namespace ormavel::core::api

namespace ormavel::core::json {

template <>
struct Codec<api::IdText> {
  static bool read(Decoder& d, api::IdText& out);
  static void write(Writer& w, const api::IdText& value) { w.string(value.value); }
};

template <class T>
struct Codec<api::Response<T>> {
  static bool read(Decoder& d, api::Response<T>& out) {
    return api::detail::read_envelope(d, out, &api::Response<T>::data, "Response", "data");
  }
  static void write(Writer& w, const api::Response<T>& value) {
    api::detail::write_envelope(w, "data", value.data);
  }
};

template <class T>
struct Codec<api::Wrapper<T>> {
  static bool read(Decoder& d, api::Wrapper<T>& out) {
    return api::detail::read_envelope(d, out, &api::Wrapper<T>::data, "Wrapper", "data");
  }
  static void write(Writer& w, const api::Wrapper<T>& value) {
    api::detail::write_envelope(w, "data", value.data);
  }
};

}  // namespace ormavel::core::json
