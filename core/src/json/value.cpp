/*
 * Gives Value a lookup by key and conversion to and from text. Parsing goes through the generic
 * from_text decoder, and writing walks the variant recursively, sending each alternative to the
 * matching Writer call so the Writer handles commas, indentation and escaping.
 */
#include "ormavel/core/json/value.h"

#include "ormavel/core/json/record.h"

namespace ormavel::core::json {

// Scans members in order, so with duplicate keys the first one wins. A non-object, or a missing
// key, yields null.
const Value* Value::find(std::string_view key) const {
  if (const auto* members = object()) {
    for (const auto& [name, value] : *members) {
      if (name == key) return &value;
    }
  }
  return nullptr;
}

std::expected<Value, Error> parse(std::string_view text, ReadOptions options) {
  return from_text<Value>(text, options);
}

void write(Writer& writer, const Value& value) {
  std::visit(
      [&](const auto& data) {
        using T = std::decay_t<decltype(data)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          writer.null();
        } else if constexpr (std::is_same_v<T, bool>) {
          writer.boolean(data);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          writer.unsigned_integer(data);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          writer.integer(data);
        } else if constexpr (std::is_same_v<T, double>) {
          // Writer::number writes NaN and infinities as null.
          writer.number(data);
        } else if constexpr (std::is_same_v<T, std::string>) {
          writer.string(data);
        } else if constexpr (std::is_same_v<T, Value::Array>) {
          writer.begin_array();
          for (const auto& element : data) write(writer, element);
          writer.end_array();
        } else {
          writer.begin_object();
          for (const auto& [key, member] : data) {
            writer.key(key);
            write(writer, member);
          }
          writer.end_object();
        }
      },
      value.data);
}

std::string to_text(const Value& value, Style style) {
  Writer writer(style);
  write(writer, value);
  return writer.take();
}

}  // namespace ormavel::core::json
