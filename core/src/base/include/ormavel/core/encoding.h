// Lowercase hex and canonical padded Base64 (RFC 4648, standard alphabet).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ormavel::core {

using Bytes = std::vector<std::uint8_t>;

std::string to_hex(std::span<const std::uint8_t> bytes);
inline std::string to_hex(std::string_view bytes) {
  return to_hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// Accepts upper and lower case digits; refuses an odd length or a non-hex character.
enum class HexError { OddLength, InvalidCharacter };
[[nodiscard]] std::expected<Bytes, HexError> from_hex(std::string_view text);

std::string base64_encode(std::span<const std::uint8_t> bytes);
inline std::string base64_encode(std::string_view bytes) {
  return base64_encode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// Strict: only the canonical padded form decodes. Refuses a length that is not
// a multiple of 4, characters outside the alphabet, misplaced or missing
// padding, and non-zero bits after the last encoded byte.
enum class Base64Error { InvalidLength, InvalidCharacter, InvalidPadding, NonCanonical };
[[nodiscard]] std::expected<Bytes, Base64Error> base64_decode(std::string_view text);
std::string_view base64_error_text(Base64Error error);

// The number of UTF-16 code units that `utf8` takes, or none when it is not
// well-formed UTF-8 (overlong forms, surrogates and truncated sequences included).
std::optional<std::size_t> utf16_length(std::string_view utf8);
inline bool is_valid_utf8(std::string_view text) { return utf16_length(text).has_value(); }

}  // namespace ormavel::core
