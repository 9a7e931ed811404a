// The stored chunk bodies, copied into large pieces of memory (huge pages
// where the system offers them): a fresh 4 KiB page for every page of every
// upload would cost the simulator more than the rest of the upload. Thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "ormavel/platform/large_buffer.h"

namespace ormavel::cloudsim {

class BodyStore {
 public:
  static constexpr std::size_t kPieceSize = std::size_t{64} << 20;

  // Tests make the pieces small.
  explicit BodyStore(std::size_t piece_size = kPieceSize) : piece_size_(piece_size) {}

  // A copy of `bytes` that stays as long as the pointer or a copy of it; a
  // piece goes once none of its bodies is held. Throws std::bad_alloc.
  std::shared_ptr<const std::string_view> keep(std::string_view bytes);

  // Takes and touches pieces for about `bytes` of bodies now, so that the
  // uploads that fill them copy into pages the system has already handed
  // over (on these machines a fresh page costs more than its bytes' upload).
  // Throws std::bad_alloc.
  void reserve(std::size_t bytes);

 private:
  struct Piece {
    explicit Piece(std::size_t size) : memory(size) {}
    platform::LargeBuffer memory;
    std::size_t used = 0;
  };
  const std::size_t piece_size_;
  std::mutex mutex_;
  std::shared_ptr<Piece> current_;
  std::vector<std::shared_ptr<Piece>> reserved_;  // touched, not yet used; the last is used first
};

}  // namespace ormavel::cloudsim
