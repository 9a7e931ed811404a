#include "ormavel/platform/large_buffer.h"

#include <windows.h>

#include <new>

namespace ormavel::platform {

// Committed pages are touched lazily; large pages need a privilege a user seldom holds.
LargeBuffer::LargeBuffer(std::size_t size) : size_(size) {
  if (size == 0) return;
  void* at = ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (at == nullptr) throw std::bad_alloc();
  mapped_ = size;
  data_ = static_cast<std::uint8_t*>(at);
}

LargeBuffer::~LargeBuffer() {
  if (data_ != nullptr) ::VirtualFree(data_, 0, MEM_RELEASE);
}

void prefer_large_pages(const void*, std::size_t) {}

}  // namespace ormavel::platform
