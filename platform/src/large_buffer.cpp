/*
 * Moves a buffer's memory between objects and leaves the source empty, so exactly one object still
 * holds the memory.
 */
#include "ormavel/platform/large_buffer.h"

#include <utility>

namespace ormavel::platform {

LargeBuffer::LargeBuffer(LargeBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

LargeBuffer& LargeBuffer::operator=(LargeBuffer&& other) noexcept {
  if (this != &other) {
    // Moving the old memory into a local releases it through the destructor when this block ends.
    LargeBuffer gone(std::move(*this));
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

}  // namespace ormavel::platform
