#include "ormavel/platform/large_buffer.h"

#include <sys/mman.h>

#include <new>

namespace ormavel::platform {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

}  // namespace

LargeBuffer::LargeBuffer(std::size_t size) : size_(size) {
  if (size == 0) return;
  // Whole huge pages: a mapping of at least one is placed on a huge page boundary.
  mapped_ = size < kHugePage / 2 ? size : (size + kHugePage - 1) / kHugePage * kHugePage;
  void* at = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) throw std::bad_alloc();
  // Only a hint: without huge pages the buffer works all the same.
  if (mapped_ >= kHugePage) (void)::madvise(at, mapped_, MADV_HUGEPAGE);
  data_ = static_cast<std::uint8_t*>(at);
}

LargeBuffer::~LargeBuffer() {
  if (data_ != nullptr) ::munmap(data_, mapped_);
}

}  // namespace ormavel::platform
