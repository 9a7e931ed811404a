/*
 * Tests conversion between 32-byte keys and 24-word recovery phrases. The tests check the built-in
 * English word list, round trips through fixed vectors and a random key, folding of whitespace and
 * compatibility characters, and refusal of any other input with one message. The helpers build
 * phrases from repeated words and build keys filled with a single byte value.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../src/recovery/english_words.h"
#include "ormavel/core/crypto/digest.h"
#include "ormavel/core/crypto/keys.h"
#include "ormavel/core/recovery/phrase.h"

namespace ormavel::core::recovery {
namespace {

std::string join(const std::vector<std::string>& words, std::string_view separator = " ") {
  std::string out;
  // A separator is placed only between words, never before the first one.
  for (const auto& w : words) out += (out.empty() ? "" : std::string(separator)) + w;
  return out;
}

// Produces word repeated times, then last. Each repeat is followed by a space, so an empty last
// leaves a trailing space.
std::string repeat(std::string_view word, int times, std::string_view last) {
  std::string out;
  for (int i = 0; i < times; ++i) out += std::string(word) + " ";
  return out + std::string(last);
}

std::vector<std::uint8_t> filled(std::uint8_t value) { return std::vector<std::uint8_t>(32, value); }

TEST(WordList, IsTheStandardEnglishList) {
  std::string file;
  // Each word is followed by a newline, as in a list file. Any changed, missing or reordered word
  // changes the digest.
  for (auto word : kEnglishWords) file += std::string(word) + "\n";
  EXPECT_EQ(crypto::sha256_hex(file), "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda");
}

TEST(RecoveryPhrase, PublishedVectorsBothWays) {
  struct Vector {
    std::uint8_t fill;
    std::string phrase;
  };
  const std::vector<Vector> vectors = {
      {0x00, repeat("abandon", 23, "art")},
      {0x7f, "legal winner thank year wave sausage worth useful legal winner thank year wave "
             "sausage worth useful legal winner thank year wave sausage worth title"},
      {0xff, repeat("zoo", 23, "vote")},
  };
  // Each vector must convert both ways: key to phrase to the exact text, and text back to the same
  // key.
  for (const auto& v : vectors) {
    auto mnemonic = mnemonic_from_key(filled(v.fill));
    ASSERT_TRUE(mnemonic);
    EXPECT_EQ(join(recovery_phrase_words(*mnemonic)), v.phrase);
    auto key = key_from_recovery_phrase(v.phrase);
    ASSERT_TRUE(key) << v.phrase;
    EXPECT_EQ(*key, *crypto::Key::from_bytes(filled(v.fill)));
  }
  const crypto::Key random = crypto::generate_key();
  EXPECT_EQ(*key_from_recovery_phrase(join(recovery_phrase_words(*mnemonic_from_key(random.bytes())))),
            random);
  // A 16-byte key is refused instead of being turned into a shorter phrase.
  EXPECT_EQ(mnemonic_from_key(std::vector<std::uint8_t>(16)).error(), CryptoError::PhraseGeneration);
}

TEST(RecoveryPhrase, WhiteSpaceAndCompatibilityFormsFold) {
  const crypto::Key zero = *crypto::Key::from_bytes(filled(0));
  const std::string words = repeat("abandon", 23, "art");
  std::string spaced = "  \t" + words + "\n\n";
  // Each space gets a mixed whitespace run. Searching from at + 3 skips the characters just
  // inserted at that point, so the next search finds the following original space.
  for (std::size_t at = spaced.find(' ', 4); at != std::string::npos; at = spaced.find(' ', at + 3)) {
    spaced.replace(at, 1, " \t\r\n");
  }
  // Full-width letters and a no-break space become plain ones under NFKD.
  const std::string fullwidth = "\xef\xbd\x81\xef\xbd\x82\xef\xbd\x81\xef\xbd\x8e\xef\xbd\x84\xef\xbd\x8f\xef\xbd\x8e";
  const std::string folded = fullwidth + "\xc2\xa0" + repeat("abandon", 22, "art");
  for (const std::string& text : {spaced, folded}) {
    auto key = key_from_recovery_phrase(text);
    ASSERT_TRUE(key) << text;
    EXPECT_EQ(*key, zero);
  }
}

TEST(RecoveryPhrase, RefusesAnythingButTwentyFourListWordsWithTheirChecksum) {
  const std::vector<std::string> refused = {
      "",
      "Abandon " + repeat("abandon", 22, "art"),              // case matters
      "ab\xc3\xa1ndon " + repeat("abandon", 22, "art"),       // accent
      "aban " + repeat("abandon", 22, "art"),                 // abbreviation
      repeat("abandon", 23, "ability"),                        // checksum
      "art " + repeat("abandon", 23, "").substr(0, 23 * 8 - 1),  // swapped words
      repeat("abandon", 11, "about"),                          // valid 12-word phrase
      repeat("abandon", 22, "art"),                            // 23 words
      repeat("abandon", 24, "art"),                            // 25 words
  };
  // Every refusal, whatever its cause, gives the same message.
  for (const auto& text : refused) {
    auto key = key_from_recovery_phrase(text);
    ASSERT_FALSE(key) << text;
    EXPECT_EQ(crypto::message(key.error()), "Invalid recovery phrase");
  }
}

}  // namespace
}  // namespace ormavel::core::recovery
