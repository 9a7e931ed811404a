/*
 * Tests the crypto helpers. They cover SHA-256 in one shot and streamed, HKDF extract and expand
 * against fixed vectors, key derivations from a master key, Key move and length rules, and sealing
 * and opening chunks into reused buffers and in place. A sealed chunk is handled as one body: the
 * nonce, then the ciphertext with its tag, split at kNonceSize. Failures are checked both by
 * CryptoError value and by message text.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ormavel/core/crypto/digest.h"
#include "ormavel/core/crypto/hkdf.h"
#include "ormavel/core/crypto/keys.h"
#include "ormavel/core/crypto/seal.h"
#include "ormavel/core/encoding.h"

namespace ormavel::core::crypto {
namespace {

// Dereferences without a check; every caller passes a valid hex literal.
Bytes hex(std::string_view text) { return *from_hex(text); }

// A fixed master key whose 32 bytes run 0, 1, …, 31, so the derivation vectors are repeatable.
Key counting_key() {
  Bytes bytes(32);
  for (int i = 0; i < 32; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  // from_bytes takes exactly 32 bytes, and MovedFromKeyIsWiped shows that 31 are refused.
  return *Key::from_bytes(bytes);
}

TEST(Digest, EmptyInputAndStreamingAgree) {
  EXPECT_EQ(sha256_hex(std::string_view{}),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 stream;
  stream.update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("ab"), 2));
  stream.update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("c"), 1));
  // so_far gives the digest of everything fed so far, here the two updates together.
  EXPECT_EQ(stream.so_far(), sha256_digest("abc"));
  EXPECT_EQ(stream.so_far(), sha256_digest("abc"));  // a look that does not end the stream
  stream.update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("d"), 1));
  EXPECT_EQ(stream.finish(), sha256_digest("abcd"));
  EXPECT_EQ(stream.finish(), sha256_digest(""));  // starts over after finishing
}

// One HKDF case: the inputs, the output length, and the expected PRK and output, all in hex.
struct HkdfVector {
  const char* name;
  std::string ikm, salt, info;  // hex; salt "-" = absent
  std::size_t length;
  std::string prk, okm;
};

// Each vector checks the PRK from extract first, then the output of expand from that PRK.
TEST(Hkdf, Rfc5869Vectors) {
  const std::vector<HkdfVector> vectors = {
      {"basic", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b",
       "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9", 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"long inputs",
       "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c"
       "2d2e2f303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f",
       "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f808182838485868788898a8b8c"
       "8d8e8f909192939495969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
       "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdc"
       "dddedfe0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
       82, "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e"
       "590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"absent salt", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "-", "", 42,
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.name);
    Bytes ikm = hex(v.ikm);
    // The empty salt built for an absent one is never used, because nullopt is passed instead.
    Bytes salt = v.salt == "-" ? Bytes{} : hex(v.salt);
    Bytes info = hex(v.info);
    HkdfPrk prk = v.salt == "-" ? hkdf_extract(std::nullopt, ikm) : hkdf_extract(salt, ikm);
    EXPECT_EQ(to_hex(prk.key.bytes()), v.prk);
    // Info given in two pieces must act as their concatenation.
    std::span<const std::uint8_t> all(info);
    // info is split at its midpoint; an empty info gives two empty halves, which must act as no
    // info.
    auto okm = hkdf_expand(prk, {all.first(info.size() / 2), all.subspan(info.size() / 2)}, v.length);
    ASSERT_TRUE(okm);
    EXPECT_EQ(to_hex(*okm), v.okm);
  }
}

TEST(Hkdf, AbsentSaltIsThirtyTwoZerosAndLengthIsBounded) {
  Bytes ikm = hex("0b0b0b0b");
  Bytes zeros(32, 0);
  // An absent salt and 32 zero bytes must give the same PRK.
  EXPECT_EQ(hkdf_extract(std::nullopt, ikm).key, hkdf_extract(zeros, ikm).key);
  HkdfPrk prk = hkdf_extract(zeros, ikm);
  EXPECT_EQ(hkdf_expand(prk, {}, 0)->size(), 0u);
  // 8160 = 255 × 32 is the most a 32-byte hash can expand to; one byte more must fail with
  // KeyDerivation.
  EXPECT_EQ(hkdf_expand(prk, {}, 8160)->size(), 8160u);
  EXPECT_EQ(hkdf_expand(prk, {}, 8161).error(), CryptoError::KeyDerivation);
}

TEST(Keys, DerivationsAreFixedVectors) {
  // Reference values computed with an independent HKDF implementation.
  const Key master = counting_key();
  EXPECT_EQ(cmk_id(master), "e0c230d089f997d8ee05d8babdc7ab13");
  EXPECT_EQ(to_hex(derive_chunk_key(master, sha256_digest("chunk")).bytes()),
            "78390229d1a4fe33b933cc10dde644cc816117b9b76f77b99327593374630a86");
  EXPECT_EQ(to_hex(derive_legacy_dek(master).bytes()),
            "ab4029ff62ba563663f932d7b7af2b2343232a63cbbea4af74645db627651b89");
}

TEST(Keys, DigestOfAnyLengthAndEmptyInputKey) {
  // A digest taken from outside may be far longer than 32 bytes.
  EXPECT_EQ(to_hex(derive_chunk_key(Key{}, Bytes(5000, 7)).bytes()),
            "b5da7ec14d30cef9e40550019295151cc9cda17605af3946932c895426f47342");
  EXPECT_EQ(to_hex(hkdf_extract(std::nullopt, {}).key.bytes()),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

// Different digests, the legacy derivation and two generate_key calls must each give distinct keys
// and ids.
TEST(Keys, DistinctInputsGiveDistinctKeys) {
  const Key master = counting_key();
  const Key a = derive_chunk_key(master, sha256_digest("a"));
  const Key b = derive_chunk_key(master, sha256_digest("b"));
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(a == derive_legacy_dek(master));
  const Key first = generate_key();
  const Key second = generate_key();
  EXPECT_FALSE(first == second);
  EXPECT_NE(cmk_id(first), cmk_id(second));
  // cmk_id is 32 characters long.
  EXPECT_EQ(cmk_id(first).size(), 32u);
}

// Moving out of a Key leaves the source equal to Key{}, whether by construction or by assignment.
TEST(Key, MovedFromKeyIsWiped) {
  Key source = counting_key();
  Key target = std::move(source);
  EXPECT_EQ(target, counting_key());
  EXPECT_EQ(source, Key{});  // NOLINT(bugprone-use-after-move): the wipe is the point
  Key assigned;
  assigned = std::move(target);
  EXPECT_EQ(target, Key{});
  EXPECT_FALSE(Key::from_bytes(Bytes(31)).has_value());
}

// Sealing the same plaintext twice must give different nonces and ciphertexts. The ciphertext is
// the plaintext length plus kTagSize, and an empty plaintext still seals and opens to empty.
TEST(Seal, RoundTripAndFreshNonces) {
  const Key key = generate_key();
  const Bytes plain = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  auto first = seal_chunk(key.bytes(), plain);
  auto second = seal_chunk(key.bytes(), plain);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->ciphertext.size(), plain.size() + kTagSize);
  EXPECT_NE(first->nonce, second->nonce);
  EXPECT_NE(first->ciphertext, second->ciphertext);
  EXPECT_EQ(*open_chunk(key.bytes(), first->nonce, first->ciphertext), plain);
  EXPECT_EQ(open_chunk(key.bytes(), second->nonce, second->ciphertext)->size(), plain.size());
  auto empty = seal_chunk(key.bytes(), {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(open_chunk(key.bytes(), empty->nonce, empty->ciphertext)->empty());
}

// Each bit of the body (nonce, five ciphertext bytes and tag) is flipped in turn, and every flip
// must fail with the Decryption message. A different key must fail with the same error.
TEST(Seal, EveryFlippedBitFailsWithTheDecryptionText) {
  const Key key = generate_key();
  const Bytes plain = {'c', 'h', 'u', 'n', 'k'};
  auto sealed = seal_chunk(key.bytes(), plain);
  ASSERT_TRUE(sealed);
  Bytes body(sealed->nonce.begin(), sealed->nonce.end());
  body.insert(body.end(), sealed->ciphertext.begin(), sealed->ciphertext.end());
  for (std::size_t bit = 0; bit < body.size() * 8; ++bit) {
    Bytes altered = body;
    // bit / 8 picks the byte and bit % 8 the bit within it; for example, bit 13 flips bit 5 of
    // byte 1.
    altered[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    auto opened = open_chunk(key.bytes(), std::span(altered).first(kNonceSize),
                             std::span(altered).subspan(kNonceSize));
    ASSERT_FALSE(opened) << "bit " << bit;
    EXPECT_EQ(message(opened.error()), "Decryption failed - data may be corrupted or wrong key");
  }
  EXPECT_EQ(open_chunk(generate_key().bytes(), sealed->nonce, sealed->ciphertext).error(),
            CryptoError::Decryption);
}

// seal_chunk_into writes nonce, ciphertext and tag into the buffer and resizes it to kNonceSize +
// plaintext + kTagSize, even when it started larger. open_chunk_into replaces opened with exactly
// the plaintext.
TEST(Seal, IntoAReusedBufferGivesOneOpenableBodyEachTime) {
  const Key key = generate_key();
  Bytes body(100'000, 0xAA);  // larger than any body below: it must shrink
  Bytes opened(100'000, 0xBB);
  for (const Bytes& plain : {Bytes{1, 2, 3}, Bytes(5000, 7), Bytes{}}) {
    ASSERT_TRUE(seal_chunk_into(key.bytes(), plain, body));
    ASSERT_EQ(body.size(), kNonceSize + plain.size() + kTagSize);
    EXPECT_EQ(*open_chunk(key.bytes(), std::span(body).first(kNonceSize),
                          std::span(body).subspan(kNonceSize)),
              plain);
    ASSERT_TRUE(open_chunk_into(key.bytes(), std::span(body).first(kNonceSize), std::span(body).subspan(kNonceSize),
                                opened));
    EXPECT_EQ(opened, plain);
  }
  // Flipping the last tag byte must make open_chunk_into fail and leave opened empty.
  body.back() ^= 1;
  EXPECT_FALSE(open_chunk_into(key.bytes(), std::span(body).first(kNonceSize), std::span(body).subspan(kNonceSize),
                               opened));
  EXPECT_TRUE(opened.empty());
  // A 31-byte key is refused with KeyDerivation.
  EXPECT_EQ(seal_chunk_into(Bytes(31, 1), Bytes{1}, body).error(), CryptoError::KeyDerivation);
}

// Opening where the body lies: a key that fails (wrong, or the body altered)
// leaves the bytes exactly as they were, so the next key can be tried on them.
TEST(Seal, InPlaceOpenLeavesTheBodyAsItCameWhenAKeyFails) {
  const Key right = generate_key();
  const Key wrong = generate_key();
  for (const Bytes& plain : {Bytes{}, Bytes{1, 2, 3}, Bytes(70'000, 9)}) {
    SCOPED_TRACE(plain.size());
    Bytes body;
    ASSERT_TRUE(seal_chunk_into(right.bytes(), plain, body));
    const Bytes sealed = body;
    const auto nonce = std::span(body).first(kNonceSize);
    const auto rest = std::span(body).subspan(kNonceSize);
    EXPECT_EQ(open_chunk_in_place(wrong.bytes(), nonce, rest).error(), CryptoError::Decryption);
    EXPECT_EQ(body, sealed);
    // A 31-byte key fails with KeyDerivation. The right key then decrypts into rest, so the
    // plaintext occupies its first plain.size() bytes.
    EXPECT_EQ(open_chunk_in_place(Bytes(31, 1), nonce, rest).error(), CryptoError::KeyDerivation);
    ASSERT_TRUE(open_chunk_in_place(right.bytes(), nonce, rest));
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), rest.begin()));
  }
  Bytes altered;
  ASSERT_TRUE(seal_chunk_into(right.bytes(), Bytes(5000, 4), altered));
  // Alters one ciphertext byte ten bytes past the nonce. The right key must then fail and leave
  // every byte as it was.
  altered[kNonceSize + 10] ^= 1;
  const Bytes before = altered;
  EXPECT_FALSE(open_chunk_in_place(right.bytes(), std::span(altered).first(kNonceSize),
                                   std::span(altered).subspan(kNonceSize)));
  EXPECT_EQ(altered, before);
}

TEST(Seal, KeyOfWrongLengthIsAKeyDerivationError) {
  const Bytes short_key(31, 1);
  EXPECT_EQ(seal_chunk(short_key, Bytes{1}).error(), CryptoError::KeyDerivation);
  // open_chunk refuses a short key with KeyDerivation too, and that kind's text is checked here.
  EXPECT_EQ(message(open_chunk(short_key, Bytes(12), Bytes(16)).error()), "Key derivation failed");
}

}  // namespace
}  // namespace ormavel::core::crypto
