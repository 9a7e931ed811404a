/*
 * Converts bytes to and from lowercase hex and padded standard Base64, and measures UTF-8 text in
 * UTF-16 code units with ICU's decoding macro. The decoders stop at the first bad input and report
 * it through expected. The Base64 decoder looks characters up in a 256-entry reverse table that is
 * built at compile time from the same alphabet the encoder indexes.
 */
#include "ormavel/core/encoding.h"

#include <array>
#include <climits>

#include <unicode/utf8.h>

namespace ormavel::core {
namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each byte outside the alphabet maps to -1, '=' included; the decoder deals with '=' before the
// lookup.
constexpr std::array<int, 256> base64_values() {
  std::array<int, 256> values{};
  values.fill(-1);
  for (std::size_t i = 0; i < kBase64Alphabet.size(); ++i) {
    values[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<int>(i);
  }
  return values;
}
constexpr auto kBase64Values = base64_values();

}  // namespace

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // The high nibble comes first: 0xA7 gives 'a' then '7'.
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0x0f]);
  }
  return out;
}

std::expected<Bytes, HexError> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected(HexError::OddLength);
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_value(text[i]);
    int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected(HexError::InvalidCharacter);
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form a 24-bit group that is read as four 6-bit indices, most significant first.
    std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    out.push_back(kBase64Alphabet[v >> 18 & 63]);
    out.push_back(kBase64Alphabet[v >> 12 & 63]);
    out.push_back(kBase64Alphabet[v >> 6 & 63]);
    out.push_back(kBase64Alphabet[v & 63]);
  }
  std::size_t rest = bytes.size() - i;
  // One or two leftover bytes are zero-filled and padded: the single byte 0x4D gives indices 19
  // and 16, so "TQ==".
  if (rest > 0) {
    std::uint32_t v = bytes[i] << 16 | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out.push_back(kBase64Alphabet[v >> 18 & 63]);
    out.push_back(kBase64Alphabet[v >> 12 & 63]);
    out.push_back(rest == 2 ? kBase64Alphabet[v >> 6 & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::expected<Bytes, Base64Error> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(Base64Error::InvalidLength);
  std::size_t padding = 0;
  // Padding is counted from the last two characters only; any '=' elsewhere is refused in the
  // loop.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last_quad = i + 4 == text.size();
    std::uint32_t v = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      if (c == '=') {
        // An '=' may stand only in the final quad and only in its last `padding` places; there it
        // shifts in zero bits.
        if (!last_quad || j < 4 - padding) return std::unexpected(Base64Error::InvalidPadding);
        v <<= 6;
        continue;
      }
      int value = kBase64Values[static_cast<unsigned char>(c)];
      if (value < 0) return std::unexpected(Base64Error::InvalidCharacter);
      v = v << 6 | static_cast<std::uint32_t>(value);
    }
    std::size_t produced = last_quad ? 3 - padding : 3;
    // The bits below the last produced byte must be zero: "TQ==" leaves the low 16 bits clear and
    // yields 0x4D, while "TR==" sets bit 12 and is refused.
    if (produced < 3 && (v & ((1u << (8 * (3 - produced))) - 1)) != 0) {
      return std::unexpected(Base64Error::NonCanonical);
    }
    for (std::size_t k = 0; k < produced; ++k) out.push_back(static_cast<std::uint8_t>(v >> (16 - 8 * k)));
  }
  return out;
}

std::string_view base64_error_text(Base64Error error) {
  switch (error) {
    case Base64Error::InvalidLength: return "invalid base64 length";
    case Base64Error::InvalidCharacter: return "invalid base64 character";
    case Base64Error::InvalidPadding: return "invalid base64 padding";
    case Base64Error::NonCanonical: return "non-canonical base64 trailing bits";
  }
  return "invalid base64";
}

std::optional<std::size_t> utf16_length(std::string_view utf8) {
  // ICU's macros take 32-bit lengths, so a longer text is measured in windows;
  // a sequence cut by a window's end is read again at the start of the next.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8.data());
  std::size_t units = 0;
  std::size_t offset = 0;
  while (offset < utf8.size()) {
    const std::size_t remaining = utf8.size() - offset;
    // Each window holds at most INT32_MAX bytes, the largest length the macro can take.
    const bool last_window = remaining <= INT32_MAX;
    const auto length = static_cast<std::int32_t>(last_window ? remaining : INT32_MAX);
    std::int32_t i = 0;
    while (i < length) {
      const std::int32_t start = i;
      UChar32 c;
      U8_NEXT(bytes + offset, i, length, c);
      if (c < 0) {
        // A failure within the last three bytes of a window that is not the last may be a sequence
        // the window cut, so decoding resumes from its start in the next window.
        if (!last_window && length - start < 4) {
          i = start;
          break;
        }
        return std::nullopt;
      }
      // A code point above U+FFFF takes a surrogate pair, so a four-byte emoji counts 2.
      units += c > 0xFFFF ? 2 : 1;
    }
    offset += static_cast<std::size_t>(i);
  }
  return units;
}

}  // namespace ormavel::core
