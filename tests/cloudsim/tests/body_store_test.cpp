#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../src/body_store.h"

namespace ormavel::cloudsim {
namespace {

std::string bytes_of(std::size_t size, char seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(seed + i * 31 + (i >> 12));
  return out;
}

// Bodies that fill a piece exactly, overflow it, exceed a whole piece or are
// empty each come back whole, also after the store and the other bodies are
// gone, and also in pieces reserved beforehand.
TEST(BodyStoreTest, EveryBodyStaysWholeAcrossPieces) {
  constexpr std::size_t kPiece = 64 << 10;
  const std::vector<std::size_t> sizes = {kPiece / 2, kPiece / 2, 1, kPiece - 1, 0, kPiece + 5, 3 * kPiece, 17};
  for (const std::size_t reserved : {std::size_t{0}, 2 * kPiece + 1}) {
    SCOPED_TRACE(reserved);
    std::vector<std::string> originals;
    std::vector<std::shared_ptr<const std::string_view>> kept;
    {
      BodyStore store(kPiece);
      store.reserve(reserved);
      for (std::size_t i = 0; i < sizes.size(); ++i) {
        originals.push_back(bytes_of(sizes[i], static_cast<char>(i)));
        kept.push_back(store.keep(originals.back()));
        ASSERT_NE(kept.back()->data(), originals.back().data());
      }
    }
    for (std::size_t i = 0; i < sizes.size(); i += 2) kept[i].reset();
    for (std::size_t i = 1; i < sizes.size(); i += 2) {
      ASSERT_EQ(kept[i]->size(), sizes[i]) << i;
      EXPECT_TRUE(*kept[i] == originals[i]) << i;
    }
  }
}

}  // namespace
}  // namespace ormavel::cloudsim
