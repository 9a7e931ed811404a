/*
 * Tests the hex and base64 helpers. It checks that good input round-trips and that each kind of
 * malformed input yields one specific error value instead of a partial result. Hex decoding
 * accepts mixed case, and base64 decoding is checked against a table of expected errors.
 */
#include "ormavel/core/encoding.h"

#include <gtest/gtest.h>

namespace ormavel::core {
namespace {

TEST(Hex, EncodesLowercaseAndDecodesEitherCase) {
  const Bytes bytes{0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(to_hex(bytes), "000fa5ff");
  EXPECT_EQ(from_hex("000FA5ff").value(), bytes);
  EXPECT_EQ(from_hex("abc").error(), HexError::OddLength);
  EXPECT_EQ(from_hex("zz").error(), HexError::InvalidCharacter);
}

// One strict-decoding vector: the input text, the expected plaintext when no error is expected,
// and otherwise the error that decoding must return.
struct Base64Case {
  std::string_view text;
  std::string_view decoded;  // meaningful when error is empty
  std::optional<Base64Error> error;
};

TEST(Base64, RoundTripsRfc4648Vectors) {
  // The seven inputs cover every length remainder modulo 3, so the encodings end with zero, one
  // and two padding characters.
  for (std::string_view plain : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    std::string encoded = base64_encode(plain);
    auto decoded = base64_decode(encoded);
    ASSERT_TRUE(decoded) << encoded;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), plain);
  }
  EXPECT_EQ(base64_encode(std::string_view("foobar")), "Zm9vYmFy");
  EXPECT_EQ(base64_encode(std::string_view("fo")), "Zm8=");
}

TEST(Base64, DecodingIsStrict) {
  // "Zm9v Zg==" expects InvalidLength although it holds a space, so length is judged before
  // characters. "Z===" has a valid length but too much padding.
  const Base64Case cases[] = {
      {"Zm8=", "fo", {}},
      {"Zg==", "f", {}},
      {"Zm8", "", Base64Error::InvalidLength},
      {"Zm9v\n", "", Base64Error::InvalidLength},
      {"Zm9-", "", Base64Error::InvalidCharacter},
      {"Zm9v Zg==", "", Base64Error::InvalidLength},
      {"Z===", "", Base64Error::InvalidPadding},
      {"Zg=a", "", Base64Error::InvalidPadding},
      {"Zg==Zm8=", "", Base64Error::InvalidPadding},
      {"Zg==Zg==", "", Base64Error::InvalidPadding},  // as much padding in the middle as at the end
      {"Zm8=Zm8=", "", Base64Error::InvalidPadding},
      {"====", "", Base64Error::InvalidPadding},
      {"Zm9=", "", Base64Error::NonCanonical},  // 'o' with a stray low bit set
      {"Zh==", "", Base64Error::NonCanonical},
  };
  for (const auto& c : cases) {
    auto decoded = base64_decode(c.text);
    // ASSERT stops the test at the first case in the wrong state, so error() and the dereference
    // below never run on the wrong alternative.
    if (c.error) {
      ASSERT_FALSE(decoded) << c.text;
      EXPECT_EQ(decoded.error(), *c.error) << c.text;
    } else {
      ASSERT_TRUE(decoded) << c.text;
      EXPECT_EQ(std::string(decoded->begin(), decoded->end()), c.decoded);
    }
  }
}

}  // namespace
}  // namespace ormavel::core
