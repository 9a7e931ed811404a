#include "ormavel/platform/ip_address.h"

#include <gtest/gtest.h>

namespace ormavel::platform {
namespace {

TEST(IpLiteral, ReadsNumericAddressesOnly) {
  using F = IpAddress::Family;
  struct Case {
    const char* text;
    std::optional<F> family;  // none: refused
    bool loopback;
  } cases[] = {
      {"127.0.0.1", F::V4, true},    {"127.255.3.9", F::V4, true}, {"128.0.0.1", F::V4, false},
      {"0.0.0.0", F::V4, false},     {"::1", F::V6, true},         {"::", F::V6, false},
      {"::ffff:127.0.0.1", F::V6, false},
      {"localhost", {}, false},      {"[::1]", {}, false},         {"127.0.0.1 ", {}, false},
      {"127.1", {}, false},          {"0x7f.0.0.1", {}, false},    {"", {}, false},
  };
  for (const Case& c : cases) {
    auto address = parse_ip_literal(c.text);
    ASSERT_EQ(address.has_value(), c.family.has_value()) << c.text;
    if (!address) continue;
    EXPECT_EQ(address->family, *c.family) << c.text;
    EXPECT_EQ(address->loopback, c.loopback) << c.text;
  }
}

}  // namespace
}  // namespace ormavel::platform
