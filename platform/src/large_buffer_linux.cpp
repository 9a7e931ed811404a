#include "ormavel/platform/large_buffer.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace ormavel::platform {
namespace {

constexpr std::size_t kPage = 4096;
constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t round_up(std::size_t n, std::size_t step) { return (n + step - 1) / step * step; }

}  // namespace

LargeBuffer::LargeBuffer(std::size_t size) : size_(size) {
  if (size == 0) return;
  mapped_ = round_up(size, kPage);
  if (mapped_ < kHugePage) {
    void* at = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<std::uint8_t*>(at);
    return;
  }
  // Placed on a huge page boundary, so that every whole 2 MiB of it can be one
  // huge page; the tail beyond the last whole one stays in small pages.
  const std::size_t reserved = mapped_ + kHugePage;
  void* at = ::mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(at);
  const std::uintptr_t aligned = round_up(start, kHugePage);
  if (aligned > start) ::munmap(at, aligned - start);
  if (const std::size_t tail = start + reserved - (aligned + mapped_); tail > 0) {
    ::munmap(reinterpret_cast<void*>(aligned + mapped_), tail);
  }
  data_ = reinterpret_cast<std::uint8_t*>(aligned);
  prefer_large_pages(data_, mapped_);
}

LargeBuffer::~LargeBuffer() {
  if (data_ != nullptr) ::munmap(data_, mapped_);
}

void prefer_large_pages(const void* data, std::size_t size) {
  // The advice must not reach memory the buffer does not own.
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = round_up(start, kHugePage);
  const std::uintptr_t end = (start + size) / kHugePage * kHugePage;
  if (data == nullptr || end <= begin) return;
  // Only a hint: without huge pages the buffer works all the same.
  (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace ormavel::platform
