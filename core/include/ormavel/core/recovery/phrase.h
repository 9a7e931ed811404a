// The recovery phrase: a 32-byte client master key as its 24-word BIP-39
// mnemonic (English list), and back. Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ormavel/core/crypto/crypto_error.h"
#include "ormavel/core/crypto/key.h"

namespace ormavel::core::recovery {

using crypto::CryptoError;

// The 24 word indices (0 to 2047) of a key's mnemonic, in order.
struct Mnemonic {
  std::array<std::uint16_t, 24> indices{};
};

// PhraseGeneration when `key` is not exactly 32 bytes.
[[nodiscard]] std::expected<Mnemonic, CryptoError> mnemonic_from_key(std::span<const std::uint8_t> key);

std::vector<std::string> recovery_phrase_words(const Mnemonic& mnemonic);

// Accepts the words separated by any Unicode white space, after NFKD
// normalisation; words are matched exactly. InvalidPhrase for anything but 24
// list words with a valid checksum (a valid shorter phrase is refused too).
[[nodiscard]] std::expected<crypto::Key, CryptoError> key_from_recovery_phrase(std::string_view text);

}  // namespace ormavel::core::recovery
