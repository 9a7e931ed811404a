// The error of the crypto module; its texts are shown to users and logged as they stand.
#pragma once

#include <string_view>

namespace ormavel::core::crypto {

enum class CryptoError {
  KeyDerivation,     // also a key of the wrong length handed to the cipher
  Encryption,
  Decryption,        // wrong key or altered data
  PhraseGeneration,
  InvalidPhrase,
};

std::string_view message(CryptoError error);

}  // namespace ormavel::core::crypto
