/*
 * Builds the gear table at compile time. Entry b is the first eight bytes, read big-endian, of the
 * MD5 digest of a 64-byte message whose bytes all equal b. kGearShifted holds every entry shifted
 * left by one bit, for the first byte of each pair the chunker hashes. kMasks holds the cut masks
 * the chunker picks by its average chunk size.
 */
#include "gear.h"

namespace ormavel::core::chunking {
namespace {

// MD5 is written out here only so that the gear table is fixed at compile
// time; the tests check every entry against OpenSSL's MD5.
constexpr std::array<std::uint32_t, 64> kMd5Sines = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391};
constexpr std::array<int, 16> kMd5Shifts = {7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21};

// MD5 shifts range from 4 to 23, so 32 - n is never 32 and the right shift stays defined.
constexpr std::uint32_t rotl(std::uint32_t x, int n) { return x << n | x >> (32 - n); }

// Runs one MD5 compression of sixteen little-endian message words into state: four rounds of
// sixteen steps, each round with its own mixing function and message-word order.
constexpr void md5_block(std::array<std::uint32_t, 4>& state, const std::array<std::uint32_t, 16>& m) {
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; ++i) {
    std::uint32_t f = 0;
    int g = 0;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      // Example: step 17 reads word (85 + 1) % 16 = 6.
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    std::uint32_t next = d;
    d = c;
    c = b;
    // The shift comes from the round's row of four; step 17 uses row 1, column 1, which is 9.
    b = b + rotl(a + f + kMd5Sines[i] + m[g], kMd5Shifts[(i / 16) * 4 + i % 4]);
    a = next;
  }
  // The result is added to the starting state, so the padding block continues from the data block.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

constexpr std::uint64_t gear_entry(std::uint8_t value) {
  // The standard MD5 starting state.
  std::array<std::uint32_t, 4> state = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  std::array<std::uint32_t, 16> block{};
  // Multiplying by 0x01010101 repeats the byte in every lane; for 0x2a each word is 0x2a2a2a2a, so
  // the message is 64 bytes of 0x2a.
  block.fill(std::uint32_t{value} * 0x01010101u);
  md5_block(state, block);
  // Padding block of a 64-byte message: 0x80, zeros, bit length 512 little-endian.
  block.fill(0);
  block[0] = 0x80;
  // Word 14 holds the low half of the message length in bits: 64 bytes gives 512.
  block[14] = 512;
  md5_block(state, block);
  // The digest's bytes are the state words little-endian; take bytes 0..7 big-endian.
  auto byte = [&](int i) -> std::uint64_t { return state[i / 4] >> (8 * (i % 4)) & 0xff; };
  std::uint64_t entry = 0;
  // Bytes 0 to 3 are state[0]'s bytes from low to high, and bytes 4 to 7 come from state[1]; each
  // byte is shifted in below the previous ones.
  for (int i = 0; i < 8; ++i) entry = entry << 8 | byte(i);
  return entry;
}

constexpr std::array<std::uint64_t, 256> make_gear() {
  std::array<std::uint64_t, 256> table{};
  for (int b = 0; b < 256; ++b) table[b] = gear_entry(static_cast<std::uint8_t>(b));
  return table;
}

constexpr auto kGearTable = make_gear();
// Checks the compile-time MD5 against a fixed value, so a wrong table stops the build.
static_assert(kGearTable[0] == 0x3b5d3c7d207e37dc);

}  // namespace

const std::array<std::uint64_t, 256> kGear = kGearTable;
// Shifting drops each entry's top bit. The chunker adds these for the first byte of each pair,
// before its hash is shifted again for the second byte.
const std::array<std::uint64_t, 256> kGearShifted = [] {
  auto table = kGearTable;
  for (auto& entry : table) entry <<= 1;
  return table;
}();

// The chunker indexes this table by the rounded log2 of avg_size, plus one for the small mask and
// minus one for the large mask. For example, an average of 1 MiB gives 20, so entries 21 and 19
// are used.
const std::array<std::uint64_t, 26> kMasks = {
    0,                   0,                   0,                   0,
    0,                   0x0000000001804110,  0x0000000001803110,  0x0000000018035100,
    0x0000001800035300,  0x0000019000353000,  0x0000590003530000,  0x0000d90003530000,
    0x0000d90103530000,  0x0000d90303530000,  0x0000d90313530000,  0x0000d90f03530000,
    0x0000d90303537000,  0x0000d90703537000,  0x0000d90707537000,  0x0000d91707537000,
    0x0000d91747537000,  0x0000d91767537000,  0x0000d93767537000,  0x0000d93777537000,
    0x0000d93777577000,  0x0000db3777577000,
};

}  // namespace ormavel::core::chunking
