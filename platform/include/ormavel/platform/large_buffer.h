// Memory for a large buffer that is reused for many pieces of work. Its bytes
// start undefined and are never cleared. Where the system offers it, a buffer
// of some megabytes lies in huge pages, so that touching it for the first
// time costs a few page faults instead of one per 4 KiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace ormavel::platform {

class LargeBuffer {
 public:
  LargeBuffer() = default;
  // Throws std::bad_alloc when the memory cannot be had.
  explicit LargeBuffer(std::size_t size);
  ~LargeBuffer();
  LargeBuffer(LargeBuffer&& other) noexcept;
  LargeBuffer& operator=(LargeBuffer&& other) noexcept;
  LargeBuffer(const LargeBuffer&) = delete;
  LargeBuffer& operator=(const LargeBuffer&) = delete;

  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::span<std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;  // what the backend allocated for it
};

// Asks for huge pages under a buffer that is already there (a vector or a
// string that a library call needs), best before its pages are first touched.
// Only whole huge pages inside the buffer are advised; nothing is reported
// when the system declines, and the contents do not change. Any thread.
void prefer_large_pages(const void* data, std::size_t size);

}  // namespace ormavel::platform
