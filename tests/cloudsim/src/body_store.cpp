/*
 * keep bump-allocates each body into the current piece under the mutex and copies the bytes after
 * releasing it. When the current piece lacks room, keep moves on to the last reserved piece if
 * that piece can hold the body, or else to a fresh piece of at least the body's size, abandoning
 * the old piece's remainder. The returned pointer aliases a HeldBody that holds a reference to its
 * piece. A piece therefore lives until the last body in it is released. reserve fills reserved_
 * ahead of uploads.
 */
#include "body_store.h"

#include <algorithm>
#include <cstring>

namespace ormavel::cloudsim {
namespace {

struct HeldBody {
  std::shared_ptr<const void> piece;
  std::string_view bytes;
};

}  // namespace

std::shared_ptr<const std::string_view> BodyStore::keep(std::string_view bytes) {
  std::shared_ptr<Piece> piece;
  char* at = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!current_ || current_->memory.size() - current_->used < bytes.size()) {
      if (!reserved_.empty() && reserved_.back()->memory.size() >= bytes.size()) {
        current_ = std::move(reserved_.back());
        reserved_.pop_back();
      } else {
        // A body larger than piece_size_ gets a piece of exactly its own size: a 100 MiB upload
        // with 64 MiB pieces takes a 100 MiB piece.
        current_ = std::make_shared<Piece>(std::max(piece_size_, bytes.size()));
      }
    }
    piece = current_;
    at = reinterpret_cast<char*>(piece->memory.data()) + piece->used;
    piece->used += bytes.size();
  }
  // The range is this body's alone: the copy runs beside the other uploads.
  if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
  auto held = std::make_shared<HeldBody>(HeldBody{std::move(piece), std::string_view(at, bytes.size())});
  return {held, &held->bytes};
}

void BodyStore::reserve(std::size_t bytes) {
  std::vector<std::shared_ptr<Piece>> pieces;
  for (std::size_t taken = 0; taken < bytes; taken += piece_size_) {
    auto piece = std::make_shared<Piece>(piece_size_);
    // One write per small page makes the system hand over every page now.
    for (std::size_t at = 0; at < piece->memory.size(); at += 4096) piece->memory.data()[at] = 0;
    pieces.push_back(std::move(piece));
  }
  std::lock_guard lock(mutex_);
  for (auto& piece : pieces) reserved_.push_back(std::move(piece));
}

}  // namespace ormavel::cloudsim
