// The restore of one planned file: its descriptor checked, its chunks
// downloaded and verified into a temporary file beside the destination, its
// read-only state and modification time set, and the file renamed into
// place. The destination changes only by that rename of a fully verified
// file; every other ending removes the temporary file. Also the folder work
// of a restore, through the same link-refusing walk of the target.
//
// All functions block on the calling thread and may run on many threads at
// once with one shared context; each thread brings its own ChunkPipeline (or
// ChunkBuffers).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ormavel/core/restore/chunk_download.h"
#include "ormavel/platform/safe_folder.h"
#include "restore/chunk_pipeline.h"
#include "restore/descriptor.h"
#include "restore/durable_files.h"
#include "restore/plan.h"

namespace ormavel::daemon::restore {

using core::restore::ChunkBuffers;

inline constexpr std::chrono::seconds kRenewalMargin{300};
inline constexpr std::chrono::seconds kRenewalPeriod{1800};
// The largest modification time the restore sets (Windows' file-time range).
inline constexpr std::int64_t kMaxFileTimeSeconds = 910'692'730'085;

// Opens the user's target folder for the restore, refusing a link anywhere on
// its path ("Restore destination contains a reparse point").
std::expected<std::shared_ptr<const platform::SafeFolder>, std::string> open_restore_target(
    const std::filesystem::path& target);

// Creates the folder `destination` (under target.path()) with its missing
// parents, never through a link.
std::expected<void, std::string> create_restore_folder(const platform::SafeFolder& target,
                                                       const std::filesystem::path& destination);

// A mode text read as octal ("+" allowed in front): "cannot parse integer
// from empty string", "invalid digit found in string", "number too large to
// fit in target type".
std::expected<std::uint32_t, std::string> parse_octal_mode(std::string_view text);
// Read-only exactly when none of the write bits 0o222 is set.
inline bool mode_is_read_only(std::uint32_t mode) { return (mode & 0222) == 0; }

// Gives the existing folder `destination` the read-only state of `mode` and
// the time `modified`, each when present.
std::expected<void, std::string> apply_folder_metadata(const platform::SafeFolder& target,
                                                       const std::filesystem::path& destination,
                                                       const std::optional<std::string>& mode,
                                                       std::optional<platform::FileTime> modified);

// Restores `file` with the descriptor found under its id in the context's
// table, flushed and renamed into place by itself. Success, or the failure text ("Restore cancelled", "Missing restore
// descriptor", the coverage texts, the chunk texts, "Restored file integrity
// mismatch", OS error texts, ...).
std::expected<void, std::string> restore_file(const RestoreFileContext& context, const PlannedFile& file,
                                              ChunkPipeline& pipeline);
// All of `restore_file` up to the flush and the rename: the file complete,
// verified and with its metadata, waiting in its temporary file.
std::expected<VerifiedFile, std::string> verify_restored_file(const RestoreFileContext& context,
                                                              const PlannedFile& file, ChunkPipeline& pipeline);
// The same on a pipeline of its own over `buffers`.
std::expected<void, std::string> restore_file(const RestoreFileContext& context, const PlannedFile& file,
                                              ChunkBuffers& buffers);

// Fills the open temporary file with the verified content of `descriptor`
// and checks the whole file, renewing its download access when it nears
// expiry (the renewed descriptor replaces `descriptor`).
std::expected<void, std::string> write_and_verify_file(platform::TemporaryFile& file, RestoreDescriptor& descriptor,
                                                       const std::string& file_id, const std::string& server_path,
                                                       const RestoreFileContext& context, ChunkPipeline& pipeline);

}  // namespace ormavel::daemon::restore
