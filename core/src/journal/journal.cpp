/*
 * Keeps a pending-run journal per key beside an exclusive lock file in one directory.
 * acquire_journal_lock names both files after the SHA-256 hex of the key and returns a JournalLock
 * holding the lock and the pending path. The read, write and clear calls take that JournalLock, so
 * they run only while the lock is held. The pending file holds one run ID: write stores a fresh
 * UUID v4 atomically, read accepts only UUID text, and clear removes the file. discard_journal
 * takes the lock itself and removes both files for a key.
 */
#include "ormavel/core/journal/journal.h"

#include <cctype>

#include <fmt/format.h>

#include "ormavel/core/crypto/digest.h"
#include "ormavel/core/random.h"
#include "ormavel/platform/file_reader.h"
#include "ormavel/platform/files.h"

namespace ormavel::core::journal {
namespace {

constexpr std::string_view kLockRefused = "Another process owns this backup operation: ";

JournalError io_error(const std::filesystem::path& path, const IoError& cause) {
  return {JournalError::Kind::Io, IoError::other(path_error_text(path, cause))};
}

// from + count must not pass text.size(); each caller checks the length before passing fixed
// offsets.
bool hex_run(std::string_view text, std::size_t from, std::size_t count) {
  for (std::size_t i = from; i < from + count; ++i) {
    if (std::isxdigit(static_cast<unsigned char>(text[i])) == 0) return false;
  }
  return true;
}

bool is_hyphenated_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t dash : {8u, 13u, 18u, 23u}) {
    if (text[dash] != '-') return false;
  }
  return hex_run(text, 0, 8) && hex_run(text, 9, 4) && hex_run(text, 14, 4) &&
         hex_run(text, 19, 4) && hex_run(text, 24, 12);
}

// Accepts 32 bare hex digits, the braced form, the "urn:uuid:" form or the plain 36-character
// hyphenated form, in hex of either case.
bool is_uuid_text(std::string_view text) {
  if (text.size() == 32) return hex_run(text, 0, 32);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    return is_hyphenated_uuid(text.substr(1, 36));
  }
  if (text.starts_with("urn:uuid:")) return is_hyphenated_uuid(text.substr(9));
  return is_hyphenated_uuid(text);
}

}  // namespace

std::expected<JournalLock, JournalError> acquire_journal_lock(const std::filesystem::path& directory,
                                                              std::string_view key) {
  if (auto created = platform::create_private_dirs(directory); !created) {
    return std::unexpected(io_error(directory, created.error()));
  }
  // Hashing gives a fixed-length hex file name whatever characters the key holds.
  const std::string id = crypto::sha256_hex(key);
  const auto lock_path = directory / fmt::format("{}.lock", id);
  auto lock = platform::FileLock::try_lock_exclusive(lock_path);
  if (!lock) {
    using Kind = platform::FileLockError::Kind;
    // Held and LockFailed both become WouldBlock; only an open failure is reported as an I/O error
    // on the lock path.
    switch (lock.error().kind) {
      case Kind::Open: return std::unexpected(io_error(lock_path, lock.error().cause));
      case Kind::Held:
        return std::unexpected(JournalError{
            JournalError::Kind::WouldBlock,
            IoError::other(fmt::format("{}lock acquisition failed because the operation would block",
                                       kLockRefused))});
      case Kind::LockFailed:
        return std::unexpected(JournalError{
            JournalError::Kind::WouldBlock,
            IoError::other(fmt::format("{}lock acquisition failed due to I/O error", kLockRefused))});
    }
  }
  return JournalLock(std::move(*lock), directory / fmt::format("{}.pending", id));
}

std::expected<std::optional<std::string>, JournalError> read_pending_journal(const JournalLock& lock) {
  const auto& path = lock.pending_path();
  auto file = platform::open_for_shared_reading(path);
  if (!file) {
    // A missing journal is not an error: it means no run is pending.
    if (platform::is_not_found(file.error())) return std::nullopt;
    return std::unexpected(io_error(path, file.error()));
  }
  std::string text;
  std::uint8_t buffer[256];
  // A journal longer than any UUID form is invalid; no need to read it all.
  while (text.size() <= 64) {
    auto n = platform::read_some(*file, buffer);
    if (!n) return std::unexpected(io_error(path, n.error()));
    if (*n == 0) break;
    text.append(reinterpret_cast<const char*>(buffer), *n);
  }
  // No form allows extra characters, so a trailing newline makes the journal invalid.
  if (!is_uuid_text(text)) {
    return std::unexpected(
        JournalError{JournalError::Kind::InvalidData, IoError::other("Invalid pending backup journal")});
  }
  return text;
}

std::expected<std::string, JournalError> write_pending_journal(const JournalLock& lock) {
  const std::string run_id = uuid_v4();
  // Errors about the temporary file name it; the others name the journal.
  bool named_temporary = false;
  auto written = platform::write_file_atomically(
      lock.pending_path(), run_id,
      {.temporary_file_error = [&](const IoError& cause, const std::filesystem::path& temporary) {
        named_temporary = true;
        return IoError::other(path_error_text(temporary, cause));
      }});
  if (!written) {
    // The callback already put the temporary path into the error, so it is passed on as is rather
    // than named again with the journal path.
    if (named_temporary) return std::unexpected(JournalError{JournalError::Kind::Io, written.error()});
    return std::unexpected(io_error(lock.pending_path(), written.error()));
  }
  return run_id;
}

std::expected<void, JournalError> clear_pending_journal(const JournalLock& lock) {
  std::error_code ec;
  // With an error_code, remove reports no error for an absent file, so clearing twice succeeds.
  std::filesystem::remove(lock.pending_path(), ec);
  if (ec) return std::unexpected(io_error(lock.pending_path(), IoError::from_os(ec.value())));
  return {};
}

std::expected<void, JournalError> discard_journal(const std::filesystem::path& directory, std::string_view key) {
  std::error_code ec;
  // A missing directory means nothing to discard; an is_directory error also returns here and is
  // ignored.
  if (!std::filesystem::is_directory(directory, ec)) return {};
  const auto lock_path = directory / fmt::format("{}.lock", crypto::sha256_hex(key));
  // Returns early when neither file exists, so no lock is taken and no directory is created for a
  // key that never ran.
  if (!std::filesystem::exists(lock_path, ec) &&
      !std::filesystem::exists(directory / fmt::format("{}.pending", crypto::sha256_hex(key)), ec)) {
    return {};
  }
  auto held = acquire_journal_lock(directory, key);
  // If a live run holds the lock, discard fails with WouldBlock and leaves its files alone.
  if (!held) return std::unexpected(std::move(held.error()));
  if (auto cleared = clear_pending_journal(*held); !cleared) return cleared;
  // Removed while still held, so no run can take the lock in between.
  std::filesystem::remove(lock_path, ec);
  if (ec) return std::unexpected(io_error(lock_path, IoError::from_os(ec.value())));
  return {};
}

}  // namespace ormavel::core::journal
