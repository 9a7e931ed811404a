/*
 * Converts between a 32-byte key and a recovery phrase of words from the English list.
 * mnemonic_from_key appends a checksum byte from the key's SHA-256 and slices the bits into 11-bit
 * word indices. key_from_recovery_phrase normalises and splits the text, looks each word up,
 * rebuilds the bits and checks the checksum before returning a key. Buffers holding key bits or
 * words are wiped once they are used.
 */
#include "ormavel/core/recovery/phrase.h"

#include <unordered_map>

#include <unicode/utf8.h>

#include "english_words.h"
#include "ormavel/core/crypto/digest.h"
#include "ormavel/core/secure_wipe.h"
#include "ormavel/core/text/normalize.h"
#include "ormavel/core/text/white_space.h"

namespace ormavel::core::recovery {
namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kWordBits = 11;

const std::unordered_map<std::string_view, std::uint16_t>& word_indices() {
  // Built once and never freed; the keys view the list's own strings.
  static const auto* map = [] {
    auto* m = new std::unordered_map<std::string_view, std::uint16_t>();
    for (std::size_t i = 0; i < kEnglishWords.size(); ++i) {
      m->emplace(kEnglishWords[i], static_cast<std::uint16_t>(i));
    }
    return m;
  }();
  return *map;
}

bool bit_at(std::span<const std::uint8_t> bytes, std::size_t bit) {
  // Bits are numbered from the most significant bit of the first byte.
  return (bytes[bit / 8] >> (7 - bit % 8) & 1) != 0;
}

// Splits NFKD-normalised text at runs of Unicode white space.
std::expected<std::vector<std::string>, CryptoError> normalized_words(std::string_view phrase) {
  std::optional<std::string> normalized = text::nfkd(phrase);
  if (!normalized) return std::unexpected(CryptoError::InvalidPhrase);
  std::vector<std::string> words;
  const auto* s = reinterpret_cast<const uint8_t*>(normalized->data());
  const auto length = static_cast<int32_t>(normalized->size());
  int32_t word_start = 0;
  auto flush = [&](int32_t end) {
    if (end > word_start) {
      words.emplace_back(normalized->data() + word_start, static_cast<std::size_t>(end - word_start));
    }
  };
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c = 0;
    // An invalid UTF-8 sequence yields a negative code point and stays inside the current word.
    U8_NEXT(s, i, length, c);
    if (c >= 0 && text::is_white_space(static_cast<char32_t>(c))) {
      // Runs of white space, and white space at either end, produce no empty words.
      flush(start);
      word_start = i;
    }
  }
  flush(length);
  secure_wipe(normalized->data(), normalized->size());
  return words;
}

}  // namespace

std::expected<Mnemonic, CryptoError> mnemonic_from_key(std::span<const std::uint8_t> key) {
  if (key.size() != kKeyBytes) return std::unexpected(CryptoError::PhraseGeneration);
  // 32 key bytes plus one checksum byte give 264 bits, exactly 24 words of 11 bits each.
  std::array<std::uint8_t, kKeyBytes + 1> bits{};
  std::copy(key.begin(), key.end(), bits.begin());
  bits[kKeyBytes] = crypto::sha256_digest(key)[0];
  Mnemonic mnemonic;
  for (std::size_t w = 0; w < mnemonic.indices.size(); ++w) {
    std::uint16_t index = 0;
    for (std::size_t b = 0; b < kWordBits; ++b) {
      index = static_cast<std::uint16_t>(index << 1 | bit_at(bits, w * kWordBits + b));
    }
    mnemonic.indices[w] = index;
  }
  secure_wipe(bits.data(), bits.size());
  return mnemonic;
}

std::vector<std::string> recovery_phrase_words(const Mnemonic& mnemonic) {
  std::vector<std::string> words;
  words.reserve(mnemonic.indices.size());
  for (std::uint16_t index : mnemonic.indices) words.emplace_back(kEnglishWords[index]);
  return words;
}

std::expected<crypto::Key, CryptoError> key_from_recovery_phrase(std::string_view text) {
  auto words = normalized_words(text);
  if (!words) return std::unexpected(words.error());
  const std::size_t count = words->size();
  // The accepted counts are 12, 15, 18, 21 and 24.
  if (count < 12 || count > 24 || count % 3 != 0) return std::unexpected(CryptoError::InvalidPhrase);

  const std::size_t total_bits = count * kWordBits;
  // 24 words give 264 bits: 8 checksum bits and 256 entropy bits. 12 words give 132, 4 and 128.
  // Every accepted count leaves whole entropy bytes.
  const std::size_t checksum_bits = total_bits / 33;
  const std::size_t entropy_bits = total_bits - checksum_bits;
  std::array<std::uint8_t, kKeyBytes + 1> bits{};
  for (std::size_t w = 0; w < count; ++w) {
    // Lookup is exact after normalising, so case matters.
    auto found = word_indices().find((*words)[w]);
    secure_wipe((*words)[w].data(), (*words)[w].size());
    if (found == word_indices().end()) return std::unexpected(CryptoError::InvalidPhrase);
    for (std::size_t b = 0; b < kWordBits; ++b) {
      if (found->second >> (kWordBits - 1 - b) & 1) {
        const std::size_t bit = w * kWordBits + b;
        bits[bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
      }
    }
  }
  const std::span<const std::uint8_t> entropy(bits.data(), entropy_bits / 8);
  const crypto::Digest digest = crypto::sha256_digest(entropy);
  bool checksum_ok = true;
  for (std::size_t b = 0; b < checksum_bits; ++b) {
    // The checksum bits after the entropy must equal the leading bits of the entropy's SHA-256.
    checksum_ok = checksum_ok && bit_at(bits, entropy_bits + b) == bit_at(digest, b);
  }
  // Only 24 words carry a whole key; shorter valid phrases are refused as well.
  std::expected<crypto::Key, CryptoError> result = std::unexpected(CryptoError::InvalidPhrase);
  if (checksum_ok && entropy.size() == kKeyBytes) {
    result = crypto::Key(entropy.first<kKeyBytes>());
  }
  secure_wipe(bits.data(), bits.size());
  return result;
}

}  // namespace ormavel::core::recovery
