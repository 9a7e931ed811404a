// The bytes that a JSON string holds as they are, shared by the reader and the
// writer: printable ASCII but the quote and the backslash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ormavel::core::json::detail {

constexpr bool is_plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// Length of the run of plain bytes at `begin`. Eight bytes are tested at a time:
// a word with a control character, a quote, a backslash or a byte from 0x80 up
// has the high bit of some byte set in `special`.
inline std::size_t plain_run(const char* begin, const char* end) {
  constexpr std::uint64_t ones = 0x0101010101010101u;
  constexpr std::uint64_t highs = 0x8080808080808080u;
  const char* at = begin;
  while (end - at >= 8) {
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    const std::uint64_t quote = word ^ (ones * '"');
    const std::uint64_t backslash = word ^ (ones * '\\');
    const std::uint64_t special =
        ((word - ones * 0x20) & ~word) | ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) | word;
    if ((special & highs) != 0) break;
    at += 8;
  }
  while (at < end && is_plain(static_cast<unsigned char>(*at))) ++at;
  return static_cast<std::size_t>(at - begin);
}

}  // namespace ormavel::core::json::detail
