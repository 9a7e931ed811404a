/*
 * Maps each CryptoError value to a fixed message; the returned views point at string literals, so
 * they stay valid for the whole program.
 */
#include "ormavel/core/crypto/crypto_error.h"

namespace ormavel::core::crypto {

std::string_view message(CryptoError error) {
  switch (error) {
    case CryptoError::KeyDerivation: return "Key derivation failed";
    case CryptoError::Encryption: return "Encryption failed";
    case CryptoError::Decryption: return "Decryption failed - data may be corrupted or wrong key";
    case CryptoError::PhraseGeneration: return "Failed to generate recovery phrase";
    case CryptoError::InvalidPhrase: return "Invalid recovery phrase";
  }
  // A value outside the listed enumerators falls through to here.
  return "Key derivation failed";
}

}  // namespace ormavel::core::crypto
