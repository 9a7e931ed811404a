#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include "ormavel/core/text/white_space.h"

namespace ormavel::core::text {
namespace {

// The written-out set is Unicode's White_Space property, code point for code point.
TEST(WhiteSpace, MatchesIcuEverywhere) {
  int differences = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (is_white_space(c) != static_cast<bool>(u_isUWhiteSpace(static_cast<UChar32>(c)))) {
      if (++differences <= 5) ADD_FAILURE() << std::hex << static_cast<std::uint32_t>(c);
    }
  }
  EXPECT_EQ(differences, 0);
}

}  // namespace
}  // namespace ormavel::core::text
