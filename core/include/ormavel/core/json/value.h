// A JSON value held in memory, for free-form data (untyped payloads, maps of unknown
// shape). Object members keep their order and duplicates. A plain value type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ormavel/core/json/error.h"
#include "ormavel/core/json/reader.h"
#include "ormavel/core/json/writer.h"

namespace ormavel::core::json {

class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::vector<std::pair<std::string, Value>>;
  // Integers keep their token kind: Unsigned for non-negative, Signed for negative.
  using Data = std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double,
                            std::string, Array, Object>;

  Value() = default;
  Value(Data data) : data(std::move(data)) {}  // NOLINT: implicit on purpose

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(data); }
  const std::string* string() const { return std::get_if<std::string>(&data); }
  const Array* array() const { return std::get_if<Array>(&data); }
  const Object* object() const { return std::get_if<Object>(&data); }
  // The first member named `key` of an object; null for a missing key or a non-object.
  const Value* find(std::string_view key) const;

  bool operator==(const Value&) const = default;

  Data data;
};

// Parses one JSON text into a Value (rules of ReadOptions).
[[nodiscard]] std::expected<Value, Error> parse(std::string_view text, ReadOptions options = {});

void write(Writer& writer, const Value& value);
std::string to_text(const Value& value, Style style = Style::Compact);

}  // namespace ormavel::core::json
