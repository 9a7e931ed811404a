#include "ormavel/platform/large_buffer.h"

#include <algorithm>
#include <utility>

#include <gtest/gtest.h>

namespace ormavel::platform {
namespace {

// Every byte of a buffer is writable and keeps what was written, on both
// sides of the sizes where the memory is rounded up to whole huge pages.
TEST(LargeBuffer, EveryByteHoldsWhatWasWritten) {
  for (const std::size_t size : {std::size_t{1}, std::size_t{4095}, std::size_t{1} << 20,
                                 (std::size_t{3} << 20) + 7}) {
    LargeBuffer buffer(size);
    ASSERT_EQ(buffer.size(), size);
    ASSERT_EQ(buffer.bytes().size(), size);
    for (std::size_t i = 0; i < size; ++i) buffer.data()[i] = static_cast<std::uint8_t>(i * 7);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < size; ++i) wrong += buffer.data()[i] != static_cast<std::uint8_t>(i * 7);
    EXPECT_EQ(wrong, 0u) << size;
  }
  EXPECT_TRUE(LargeBuffer(0).bytes().empty());
}

TEST(LargeBuffer, MovingHandsTheMemoryOverOnce) {
  LargeBuffer first(5 << 20);
  std::fill_n(first.data(), first.size(), std::uint8_t{9});
  std::uint8_t* const memory = first.data();
  LargeBuffer second(std::move(first));
  EXPECT_EQ(first.data(), nullptr);
  EXPECT_EQ(first.size(), 0u);
  EXPECT_EQ(second.data(), memory);
  LargeBuffer third(1);
  third = std::move(second);
  EXPECT_EQ(third.data(), memory);
  EXPECT_EQ(third.size(), std::size_t{5} << 20);
  EXPECT_EQ(third.data()[third.size() - 1], 9);
}

}  // namespace
}  // namespace ormavel::platform
