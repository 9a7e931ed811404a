// The derivations that turn a client master key into the other keys, and key
// generation. The salts and infos are part of every stored backup's format.
// Pure functions (generate_key aside); any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "ormavel/core/crypto/key.h"

namespace ormavel::core::crypto {

// The key that seals one chunk; `chunk_digest` is the decoded SHA-256 of the
// plain chunk (any length is accepted).
Key derive_chunk_key(const Key& master_key, std::span<const std::uint8_t> chunk_digest);

// The key of older bodies that the per-chunk key does not open.
Key derive_legacy_dek(const Key& master_key);

// 32 lowercase hex digits naming `key` without revealing it.
std::string cmk_id(const Key& key);

// 32 fresh bytes from the operating-system-seeded generator.
Key generate_key();

}  // namespace ormavel::core::crypto
