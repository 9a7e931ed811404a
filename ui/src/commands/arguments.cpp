/*
 * Parses a command's JSON payload once and answers typed lookups by key. Every lookup fails with
 * one of two texts: one for a missing key, and one naming the key and the decode error. On
 * destruction every string in the payload, keys included, is overwritten through the wipe
 * overloads. The command bodies also use those overloads for their own buffers.
 */
#include "commands/arguments.h"

#include <openssl/crypto.h>

#include <fmt/format.h>

#include <variant>

namespace ormavel::ui {

Arguments::Arguments(std::string_view command, std::string_view payload) : command_(command) {
  // A parse failure or a non-object result leaves payload_ as it was default-built. Every key then
  // reads as absent, so required lookups report "missing".
  if (auto parsed = core::json::parse(payload); parsed && parsed->object() != nullptr) payload_ = std::move(*parsed);
}

Arguments::~Arguments() { wipe(payload_); }

const core::json::Value* Arguments::find(std::string_view key) const { return payload_.find(key); }

std::string Arguments::missing(std::string_view key) const {
  return invalid(key, fmt::format("command {} missing required key {}", command_, key));
}

std::string Arguments::invalid(std::string_view key, std::string_view reason) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

template <class T>
std::expected<T, std::string> Arguments::decode(std::string_view key, const core::json::Value& value) const {
  auto decoded = core::json::from_value<T>(value);
  if (!decoded) return std::unexpected(invalid(key, decoded.error().message()));
  return std::move(*decoded);
}

std::expected<std::string, std::string> Arguments::text(std::string_view key) const {
  const auto* value = find(key);
  if (value == nullptr) return std::unexpected(missing(key));
  return decode<std::string>(key, *value);
}

std::expected<bool, std::string> Arguments::boolean(std::string_view key) const {
  const auto* value = find(key);
  if (value == nullptr) return std::unexpected(missing(key));
  return decode<bool>(key, *value);
}

std::expected<std::optional<bool>, std::string> Arguments::optional_boolean(std::string_view key) const {
  const auto* value = find(key);
  // An absent key succeeds with an empty optional. A present value that does not decode as an
  // optional bool is still an error.
  if (value == nullptr) return std::optional<bool>{};
  return decode<std::optional<bool>>(key, *value);
}

std::expected<std::optional<std::uint64_t>, std::string> Arguments::optional_count(std::string_view key) const {
  const auto* value = find(key);
  if (value == nullptr) return std::optional<std::uint64_t>{};
  return decode<std::optional<std::uint64_t>>(key, *value);
}

void wipe(std::string& text) {
  // OPENSSL_cleanse overwrites the bytes in a way the compiler does not drop as a dead store.
  // Clearing afterwards leaves an empty string, whose capacity keeps the zeroed bytes.
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

void wipe(core::json::Value& value) {
  // Iterative: a payload may nest as deep as the reader allows.
  std::vector<core::json::Value*> pending{&value};
  // Depth-first with an explicit stack. Arrays push their elements. Objects wipe each key in place
  // and push its member. Numbers, booleans and null hold nothing to wipe.
  while (!pending.empty()) {
    core::json::Value* current = pending.back();
    pending.pop_back();
    if (auto* text = std::get_if<std::string>(&current->data)) {
      wipe(*text);
    } else if (auto* array = std::get_if<core::json::Value::Array>(&current->data)) {
      for (auto& element : *array) pending.push_back(&element);
    } else if (auto* object = std::get_if<core::json::Value::Object>(&current->data)) {
      for (auto& [key, member] : *object) {
        wipe(key);
        pending.push_back(&member);
      }
    }
  }
}

}  // namespace ormavel::ui
