/*
 * Appends log bytes to one file. When the next write would push a non-empty file past its limit,
 * it shifts older copies up by number (`path.1`, `path.2`, ...) and starts a fresh file. open()
 * reads the existing size so the limit counts what is already there. write() holds the lock across
 * the rotation and one write, and write_all() repeats write() until every byte is out.
 */
#include <cerrno>
#include <limits>

#include "ormavel/core/log/log.h"

namespace ormavel::core::log {
namespace {

constexpr std::uint64_t kMinimumSize = 1024;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Clamps at the maximum instead of wrapping, so a huge size still compares as too large.
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::filesystem::path numbered(const std::filesystem::path& path, std::uint64_t number) {
  return fmt::format("{}.{}", path.string(), number);
}

}  // namespace

std::expected<void, IoError> remove_file_if_exists(const std::filesystem::path& path) {
  auto removed = platform::remove_file(path);
  // A file that is already gone counts as removed.
  if (!removed && removed.error().os_error != ENOENT) return removed;
  return {};
}

RotatingLogWriter::RotatingLogWriter(std::filesystem::path path, platform::AppendFile file,
                                     std::uint64_t size, std::uint64_t max_size_bytes,
                                     std::uint64_t max_files)
    : file_(std::move(file)),
      path_(std::move(path)),
      max_size_bytes_(std::max(max_size_bytes, kMinimumSize)),
      max_files_(max_files),
      current_size_(size) {}

std::expected<std::unique_ptr<RotatingLogWriter>, IoError> RotatingLogWriter::open(
    std::filesystem::path path, std::uint64_t max_size_bytes, std::uint64_t max_files) {
  auto file = platform::AppendFile::open(path);
  if (!file) return std::unexpected(file.error());
  auto size = file->size();
  if (!size) return std::unexpected(size.error());
  return std::unique_ptr<RotatingLogWriter>(
      new RotatingLogWriter(std::move(path), std::move(*file), *size, max_size_bytes, max_files));
}

std::expected<void, IoError> RotatingLogWriter::rotate() {
  file_.reset();
  // With max_files_ 3, log.3 is deleted, log.2 becomes log.3 and log.1 becomes log.2, skipping
  // numbers that do not exist; below, the live file becomes log.1. With 0 this loop does nothing
  // and the live file is deleted.
  for (std::uint64_t i = max_files_; i >= 1; --i) {
    if (i == max_files_) {
      if (auto r = remove_file_if_exists(numbered(path_, i)); !r) return r;
    } else if (platform::path_exists(numbered(path_, i))) {
      if (auto r = remove_file_if_exists(numbered(path_, i + 1)); !r) return r;
      if (auto r = platform::rename_file(numbered(path_, i), numbered(path_, i + 1)); !r) return r;
    }
  }
  if (max_files_ == 0) {
    if (auto r = remove_file_if_exists(path_); !r) return r;
  } else if (platform::path_exists(path_)) {
    if (auto r = remove_file_if_exists(numbered(path_, 1)); !r) return r;
    if (auto r = platform::rename_file(path_, numbered(path_, 1)); !r) return r;
  }
  auto reopened = platform::AppendFile::open(path_);
  if (!reopened) return std::unexpected(reopened.error());
  file_ = std::move(*reopened);
  current_size_ = 0;
  return {};
}

std::expected<std::size_t, IoError> RotatingLogWriter::write(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  // An empty file never rotates, so a line longer than the limit goes whole into a fresh file.
  // Example: limit 1024 with 1000 bytes written, a 100-byte line makes 1100 and rotates first.
  if (current_size_ != 0 && saturating_add(current_size_, bytes.size()) > max_size_bytes_) {
    // A failed rotation leaves current_size_ unchanged, so the next write tries it again.
    if (auto rotated = rotate(); !rotated) return std::unexpected(rotated.error());
  }
  if (!file_) return std::unexpected(IoError::other("rotating log file missing"));
  auto written = file_->write_some(bytes);
  if (!written) return written;
  current_size_ = saturating_add(current_size_, *written);
  return written;
}

std::expected<void, IoError> RotatingLogWriter::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    auto written = write(bytes);
    if (!written) return std::unexpected(written.error());
    // A write of zero bytes would repeat forever, so it is turned into an error.
    if (*written == 0) return std::unexpected(IoError::other("failed to write whole buffer"));
    bytes.remove_prefix(*written);
  }
  return {};
}

}  // namespace ormavel::core::log
