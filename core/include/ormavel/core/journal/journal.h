// The per-plan backup operation lock and the pending-operation journal.
//
// In a caller-chosen directory, each operation key owns two files named after
// the SHA-256 of the key: "<id>.lock", held with an exclusive lock for the
// whole run (never waited for; released when the holder ends, also by dying),
// and "<id>.pending", which names the run under way and is removed when it
// ends. Only the holder of the lock reads or changes its journal.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ormavel/core/io_error.h"
#include "ormavel/platform/file_lock.h"

namespace ormavel::core::journal {

struct JournalError {
  enum class Kind {
    Io,           // the OS refused a file operation
    WouldBlock,   // the lock is held elsewhere, or the lock call failed
    InvalidData,  // the journal holds something other than a UUID
  };
  Kind kind;
  IoError error;

  std::string message() const { return error.message(); }
};

// The held lock of one operation; dropping it releases the lock. Both files remain.
class JournalLock {
 public:
  JournalLock(JournalLock&&) noexcept = default;
  JournalLock& operator=(JournalLock&&) noexcept = default;

  const std::filesystem::path& pending_path() const { return pending_path_; }

 private:
  friend std::expected<JournalLock, JournalError> acquire_journal_lock(
      const std::filesystem::path&, std::string_view);
  JournalLock(platform::FileLock lock, std::filesystem::path pending_path)
      : lock_(std::move(lock)), pending_path_(std::move(pending_path)) {}

  platform::FileLock lock_;
  std::filesystem::path pending_path_;
};

// Creates `directory` when missing and locks the key's lock file without
// waiting; WouldBlock ("Another process owns this backup operation: …") when
// another handle, in this process or another, holds it.
[[nodiscard]] std::expected<JournalLock, JournalError> acquire_journal_lock(const std::filesystem::path& directory,
                                                                            std::string_view key);

// The journal's text as written, or nothing when there is no journal.
// InvalidData unless the whole text is a UUID (plain 32 digits, hyphenated,
// braced or URN form; either case).
[[nodiscard]] std::expected<std::optional<std::string>, JournalError> read_pending_journal(const JournalLock& lock);

// Stores a fresh UUID through a temporary file and a durable rename, and
// returns it. On failure the previous journal is unchanged.
[[nodiscard]] std::expected<std::string, JournalError> write_pending_journal(const JournalLock& lock);

// Removes the journal; a journal that is already gone counts as success.
[[nodiscard]] std::expected<void, JournalError> clear_pending_journal(const JournalLock& lock);

// Removes both files of the key while holding its lock, for an operation
// that will never run again; nothing to remove (no folder, no files) is
// success. WouldBlock when a run holds the lock.
[[nodiscard]] std::expected<void, JournalError> discard_journal(const std::filesystem::path& directory,
                                                                std::string_view key);

}  // namespace ormavel::core::journal
