// Published vectors and fixed outputs that every build (Linux and Windows
// backends alike) must reproduce byte for byte.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ormavel/core/chunking/codec.h"
#include "ormavel/core/crypto/digest.h"
#include "ormavel/core/crypto/hkdf.h"
#include "ormavel/core/crypto/key.h"
#include "ormavel/core/crypto/keys.h"
#include "ormavel/core/crypto/seal.h"
#include "ormavel/core/encoding.h"
#include "ormavel/core/text/lower_case.h"
#include "ormavel/core/text/normalize.h"

namespace ormavel::core {
namespace {

// An invalid hex string records a test failure but still returns an empty vector, so the test can
// go on.
std::vector<std::uint8_t> hex(std::string_view text) {
  auto bytes = from_hex(text);
  EXPECT_TRUE(bytes) << text;
  return bytes ? std::vector<std::uint8_t>(bytes->begin(), bytes->end()) : std::vector<std::uint8_t>{};
}

// Copies the characters only, with no terminating byte.
std::vector<std::uint8_t> ascii(std::string_view text) { return {text.begin(), text.end()}; }

TEST(KnownAnswer, Sha256) {
  struct Case {
    std::string message;
    std::string_view digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(crypto::sha256_hex(c.message), c.digest) << c.message.size();
    // The streaming form, fed in uneven pieces, and reused after finish().
    crypto::Sha256 hash;
    // The second round reuses the hash, so finish() must leave it ready for a new message. Pieces
    // grow 1, 4, 13, 40, 121 bytes and so cut across 64-byte block boundaries. For the empty
    // message no update runs at all.
    for (int round = 0; round < 2; ++round) {
      std::string_view rest = c.message;
      for (std::size_t piece = 1; !rest.empty(); piece = piece * 3 + 1) {
        const auto part = rest.substr(0, piece);
        hash.update({reinterpret_cast<const std::uint8_t*>(part.data()), part.size()});
        rest.remove_prefix(part.size());
      }
      // The size is streamed instead of the message because one case is a million bytes.
      EXPECT_EQ(to_hex(hash.finish()), c.digest) << c.message.size() << " round " << round;
    }
  }
}

// HKDF's extract step is HMAC-SHA256 keyed with the salt.
TEST(KnownAnswer, HmacSha256) {
  struct Case {
    std::vector<std::uint8_t> key;
    std::vector<std::uint8_t> data;
    std::string_view mac;
  };
  const Case cases[] = {
      {std::vector<std::uint8_t>(20, 0x0b), ascii("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {ascii("Jefe"), ascii("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::vector<std::uint8_t>(20, 0xaa), std::vector<std::uint8_t>(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      // A key longer than the block is hashed first.
      {std::vector<std::uint8_t>(131, 0xaa), ascii("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      // An empty key is the zero-padded block.
      {{}, {}, "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const Case& c : cases) {
    // The key goes in as the salt and the data as the input keying material. The resulting
    // pseudorandom key must equal the listed MAC.
    const crypto::HkdfPrk prk = crypto::hkdf_extract(std::span<const std::uint8_t>(c.key), c.data);
    EXPECT_EQ(to_hex(prk.key.bytes()), c.mac) << c.key.size();
  }
}

TEST(KnownAnswer, Hkdf) {
  struct Case {
    std::vector<std::uint8_t> ikm;
    std::optional<std::vector<std::uint8_t>> salt;
    std::vector<std::uint8_t> info;
    std::size_t length;
    std::string_view prk;
    std::string_view okm;
  };
  std::vector<std::uint8_t> long_ikm, long_salt, long_info;
  // Three 80-byte inputs, each counting up from its own starting byte.
  for (int i = 0; i < 80; ++i) {
    long_ikm.push_back(static_cast<std::uint8_t>(i));
    long_salt.push_back(static_cast<std::uint8_t>(0x60 + i));
    long_info.push_back(static_cast<std::uint8_t>(0xb0 + i));
  }
  const Case cases[] = {
      {std::vector<std::uint8_t>(22, 0x0b), hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"), 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {long_ikm, long_salt, long_info, 82, "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f"
       "09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      // No salt (a block of zeros) and no info.
      {std::vector<std::uint8_t>(22, 0x0b), std::nullopt, {}, 42,
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Case& c : cases) {
    // Turns the stored optional vector into the optional span that hkdf_extract takes, keeping "no
    // salt" apart from any salt value.
    const auto salt = c.salt ? std::optional<std::span<const std::uint8_t>>(*c.salt) : std::nullopt;
    const crypto::HkdfPrk prk = crypto::hkdf_extract(salt, c.ikm);
    EXPECT_EQ(to_hex(prk.key.bytes()), c.prk);
    // Lengths of 42 and 82 aren't multiples of 32, so the last output block is cut short. For 82
    // that is two full blocks and 18 bytes.
    auto okm = crypto::hkdf_expand(prk, {c.info}, c.length);
    ASSERT_TRUE(okm);
    EXPECT_EQ(to_hex(*okm), c.okm);
  }
}

TEST(KnownAnswer, Aes256GcmOpensPublishedVectors) {
  struct Case {
    std::string_view key, nonce, plain, ciphertext_and_tag;
  };
  const Case cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
       "530f8afbc74536b9a963b4f1c4cb738b"},
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
       "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5"
       "aa0de657ba637b391aafd255",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e63"
       "93ba7a0abcc9f662898015adb094dac5d93471bdec1a502270e3cc6c"},
  };
  for (const Case& c : cases) {
    const auto key = hex(c.key);
    auto sealed = hex(c.ciphertext_and_tag);
    // The vector's bytes are the ciphertext followed by its 16-byte tag. For the empty plaintext
    // case that is the tag alone.
    auto plain = crypto::open_chunk(key, hex(c.nonce), sealed);
    ASSERT_TRUE(plain) << c.plain;
    EXPECT_EQ(to_hex(*plain), c.plain);
    // What this build seals, it opens; a changed tag is refused.
    auto resealed = crypto::seal_chunk(key, *plain);
    ASSERT_TRUE(resealed);
    auto reopened = crypto::open_chunk(key, resealed->nonce, resealed->ciphertext);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(*reopened, *plain);
    // The last byte belongs to the tag, so flipping its low bit must make open fail with
    // Decryption.
    sealed.back() ^= 1;
    EXPECT_EQ(crypto::open_chunk(key, hex(c.nonce), sealed).error(), crypto::CryptoError::Decryption);
  }
}

// A fixed chunk: text that compresses, then bytes that do not.
std::vector<std::uint8_t> sample_chunk() {
  std::vector<std::uint8_t> plain;
  // The loop may run past 1500 bytes by part of a line. The noise below then fills only up to 1564
  // bytes in total.
  for (int i = 0; plain.size() < 1500; ++i) {
    const std::string line = "line " + std::to_string(i % 37) + " of a file that repeats itself\n";
    plain.insert(plain.end(), line.begin(), line.end());
  }
  // xorshift32 steps from a fixed seed. Unsigned 32-bit arithmetic wraps the same way everywhere,
  // so the tail is identical on every platform.
  std::uint32_t state = 2463534242u;
  while (plain.size() < 1564) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    plain.push_back(static_cast<std::uint8_t>(state));
  }
  return plain;
}

crypto::Key sample_master_key() {
  std::array<std::uint8_t, crypto::Key::kSize> bytes{};
  // The bytes go 1, 8, 15 and so on, wrapping modulo 256 once i*7+1 passes 255.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return crypto::Key(bytes);
}

// The Linux build's output for sample_chunk(): its encoding at level 3, its
// chunk key, and a body it sealed (nonce, ciphertext, tag).
constexpr std::string_view kSampleEncodedSha256 = "bcb8b14337cfe3f8e2f4faf6ff13d4ef80379611ebf5a945155ad39febae73dc";
constexpr std::string_view kSampleChunkKey = "e00afe19ce0be4b4eeaaa69f28278d2b67d23a6e5a5a2f35c08b6f0689984f95";
// Split in the test below at crypto::kNonceSize: the nonce first, then ciphertext and tag.
constexpr std::string_view kSampleSealedBody =
      "a0a1a2a3a4a5a6a7a8a9aaabc7ef7eaca8a1e051756878fa8d62ae3f5aaa9ca6ee458620f8b22926a5525fee0a84472ef797"
      "0852fb4183518459436d04780ca34418948485531ed0aef840086cf8fefa78c3715ecbe68a24690ddc7b3ee28a73247a997f"
      "330d7ee958bd2df6d0d4fd05bd6eebf8da2cf2df504a78b98ab9ffbccfeab67d18532e7cf3e433efdb4796d36df1c62ddc77"
      "dccee6b5889f713a68b377d00817ccac3226d26f809bdd3082963637d42579691c011a883ed9fff0710631fd24cc1179d3c1"
      "d662d2a16981e3f07a5b7157872535c8fa36a8411c0befc3bb6624319ae8986552438ad4eb86432b4d1d14fc6f36238363b5"
      "a51a4b4f10";

TEST(KnownAnswer, ChunkCodecAndKeyMatchTheLinuxBuild) {
  const auto plain = sample_chunk();
  const crypto::Digest digest = crypto::sha256_digest(plain);
  // The chunk compresses to 227 bytes. Both that size and its hash are fixed, so a change in the
  // codec or its level shows up here.
  auto encoded = chunking::encode_chunk(plain, true, 3);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(encoded->size(), 227u);
  EXPECT_EQ(crypto::sha256_hex(*encoded), kSampleEncodedSha256);
  // The key is derived from the master key and the plaintext digest only, so the same chunk gets
  // the same key on every build.
  const crypto::Key chunk_key = crypto::derive_chunk_key(sample_master_key(), digest);
  EXPECT_EQ(to_hex(chunk_key.bytes()), kSampleChunkKey);

  const auto body = hex(kSampleSealedBody);
  ASSERT_GT(body.size(), crypto::kNonceSize);
  auto opened = crypto::open_chunk(chunk_key.bytes(), std::span(body).first(crypto::kNonceSize),
                                   std::span(body).subspan(crypto::kNonceSize));
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, *encoded);
  // Decoding checks the result against the expected size and hex digest and is capped by
  // kRestoreDecodeLimit.
  auto decoded = chunking::decode_chunk(*opened, plain.size(), to_hex(digest), chunking::kRestoreDecodeLimit);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, plain);
}

TEST(KnownAnswer, Nfkd) {
  struct Case {
    std::string_view text, folded;
  };
  const Case cases[] = {
      {"abandon", "abandon"},
      {"\xef\xbd\x81\xef\xbd\x82\xef\xbd\x81\xef\xbd\x8e\xef\xbd\x84\xef\xbd\x8f\xef\xbd\x8e", "abandon"},  // full width
      {"\xef\xac\x81" "le", "file"},                                  // the fi ligature
      {"ab\xc3\xa1ndon", "aba\xcc\x81ndon"},                           // a precomposed accent comes apart
      {"\xe2\x91\xa0", "1"},                                          // circled digit one
      {"\xc2\xa0", " "},                                              // no-break space
      {"\xea\xb0\x80", "\xe1\x84\x80\xe1\x85\xa1"},                   // a Hangul syllable in its jamo
      {"", ""},
  };
  for (const Case& c : cases) {
    // A successful fold is compared as an engaged optional, so a nullopt result fails the check.
    EXPECT_EQ(text::nfkd(c.text), std::optional<std::string>(c.folded)) << c.text;
  }
  // Invalid UTF-8 gives nullopt rather than a partial result.
  EXPECT_EQ(text::nfkd("ab\xff"), std::nullopt);
  EXPECT_EQ(text::nfkd("\xed\xa0\x80"), std::nullopt);  // an encoded surrogate
}

TEST(KnownAnswer, LowerCase) {
  struct Case {
    std::string_view text, lower;
  };
  const Case cases[] = {
      {"Documents", "documents"},
      {"\xc3\x89T\xc3\x89", "\xc3\xa9t\xc3\xa9"},                                  // ÉTÉ
      {"\xd0\x9c\xd0\x9e\xd0\xa1\xd0\x9a\xd0\x92\xd0\x90", "\xd0\xbc\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0"},  // Cyrillic
      {"\xce\x91\xce\x92\xce\x93", "\xce\xb1\xce\xb2\xce\xb3"},                    // Greek
      {"\xc5\xbd\xc3\x9aT\xc3\x89", "\xc5\xbe\xc3\xbat\xc3\xa9"},                  // Slovak and Czech letters
      {"123 _-", "123 _-"},
      {"", ""},
  };
  // Digits, spaces and punctuation pass through unchanged, and the empty string stays empty.
  for (const Case& c : cases) EXPECT_EQ(text::lower_case(c.text), c.lower) << c.text;
}

}  // namespace
}  // namespace ormavel::core
