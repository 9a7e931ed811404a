// The FastCDC gear and mask tables.
#pragma once

#include <array>
#include <cstdint>

namespace ormavel::core::chunking {

// Entry b: the first 8 bytes, big-endian, of MD5 over 64 bytes all equal to b.
extern const std::array<std::uint64_t, 256> kGear;
// Every gear entry shifted left by one bit.
extern const std::array<std::uint64_t, 256> kGearShifted;
// Indexed by the number of one-bits of the mask; entries 0 to 4 are unused.
extern const std::array<std::uint64_t, 26> kMasks;

}  // namespace ormavel::core::chunking
