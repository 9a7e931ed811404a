/*
 * Checks the release-version grammar and ordering with tables of cases. parse_release_version must
 * give the numeric parts, or none for text outside the grammar. compare_versions must give an
 * ordering, or none when either side fails to parse.
 */
#include "update/version_order.h"

#include <gtest/gtest.h>

namespace ormavel::ui::update {
namespace {

TEST(ReleaseVersion, Grammar) {
  struct Case {
    const char* text;
    std::optional<std::vector<std::uint64_t>> parts;
  };
  // Accepted forms: leading lowercase v's are dropped, surrounding blanks are trimmed, and one
  // numeric "+" or "-" suffix becomes the last part. The largest 64-bit value parses, and the
  // value one above it is refused rather than wrapped.
  const Case cases[] = {
      {"1.0.2", std::vector<std::uint64_t>{1, 0, 2}},
      {"v1.0.2", std::vector<std::uint64_t>{1, 0, 2}},
      {"vv1.2", std::vector<std::uint64_t>{1, 2}},
      {"  1.0.0+147\t", std::vector<std::uint64_t>{1, 0, 0, 147}},
      {"1.0.0-7", std::vector<std::uint64_t>{1, 0, 0, 7}},
      {"18446744073709551615", std::vector<std::uint64_t>{18446744073709551615ull}},
      {"18446744073709551616", std::nullopt},  // one past 64 bits
      {"V1.0", std::nullopt},
      {"1.0.0-beta.1", std::nullopt},
      {"1.0.0-beta", std::nullopt},
      {"1.0.0+1.2", std::nullopt},
      {"1.0.0+", std::nullopt},
      {"1..0", std::nullopt},
      {"1.0.", std::nullopt},
      {"", std::nullopt},
      {"v", std::nullopt},
      {"1.0 2", std::nullopt},
  };
  // Streaming the text into the expectation names the case that failed.
  for (const auto& c : cases) EXPECT_EQ(parse_release_version(c.text), c.parts) << c.text;
}

TEST(ReleaseVersion, Order) {
  using std::strong_ordering;
  struct Case {
    const char* a;
    const char* b;
    std::optional<strong_ordering> order;
  };
  // Missing trailing parts count as zero, and parts compare as numbers, so "1.10" is above "1.9".
  // A build suffix is a fourth part, which puts 1.0.0+147 between 1.0.0 and 1.0.2. Any unparsable
  // side gives no ordering.
  const Case cases[] = {
      {"1.2", "1.2.0", strong_ordering::equal},
      {"1.0.0+147", "1.0.2", strong_ordering::less},
      {"1.0.0+147", "1.0.0", strong_ordering::greater},
      {"1.0.2", "1.0.2+147", strong_ordering::less},  // the shipped release is not newer than this build
      {"v1.0.3", "1.0.2+147", strong_ordering::greater},
      {"1.10", "1.9", strong_ordering::greater},
      {"2", "1.99.99", strong_ordering::greater},
      {"1.0.0-beta.1", "1.0.0", std::nullopt},
      {"1.0", "x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace ormavel::ui::update
