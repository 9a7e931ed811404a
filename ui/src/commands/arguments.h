// Decoding of a command's arguments from the web view's JSON object, by their
// camelCase keys. Every failure is the rejection text of the invocation.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ormavel/core/json/record.h"
#include "ormavel/core/json/value.h"

namespace ormavel::ui {

class Arguments {
 public:
  // A payload that is not a JSON object reads like an empty object.
  Arguments(std::string_view command, std::string_view payload);
  ~Arguments();  // wipes the parsed strings: arguments may hold a recovery phrase
  Arguments(const Arguments&) = delete;
  Arguments& operator=(const Arguments&) = delete;

  std::expected<std::string, std::string> text(std::string_view key) const;
  std::expected<bool, std::string> boolean(std::string_view key) const;
  std::expected<std::optional<bool>, std::string> optional_boolean(std::string_view key) const;
  std::expected<std::optional<std::uint64_t>, std::string> optional_count(std::string_view key) const;

  template <class T>
  std::expected<T, std::string> record(std::string_view key) const {
    const core::json::Value* value = find(key);
    if (value == nullptr) return std::unexpected(missing(key));
    auto decoded = core::json::from_value<T>(*value);
    if (!decoded) return std::unexpected(invalid(key, decoded.error().message()));
    return std::move(*decoded);
  }

 private:
  const core::json::Value* find(std::string_view key) const;
  std::string missing(std::string_view key) const;
  std::string invalid(std::string_view key, std::string_view reason) const;
  template <class T>
  std::expected<T, std::string> decode(std::string_view key, const core::json::Value& value) const;

  std::string command_;
  core::json::Value payload_;
};

// Overwrites the bytes of a text that held a secret, then empties it.
void wipe(std::string& text);
void wipe(core::json::Value& value);

}  // namespace ormavel::ui
