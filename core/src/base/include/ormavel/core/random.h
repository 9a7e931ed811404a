// Random values from the operating-system-seeded generator (OpenSSL's RAND_bytes;
// on Windows BCryptGenRandom).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ormavel::core {

// Fills `out` with random bytes. Aborts if the generator cannot be seeded:
// no caller can do anything sensible without randomness.
void random_bytes(std::span<std::uint8_t> out);

// A version-4 UUID in its lowercase hyphenated form.
std::string uuid_v4();

// `count` characters drawn uniformly from `alphabet`.
std::string random_string(std::size_t count, std::string_view alphabet);

// Compares two byte strings in time that depends only on their lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace ormavel::core
