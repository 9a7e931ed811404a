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
      current_ = std::make_shared<Piece>(std::max(piece_size_, bytes.size()));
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

}  // namespace ormavel::cloudsim
