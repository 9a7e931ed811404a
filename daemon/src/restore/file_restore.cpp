/*
 * Restores one planned file, and sets up its folders, by walking from the open target folder with
 * names relative to it, and refusing links by path before the walks. `verify_restored_file` checks
 * for a cancel and a link, and opens or creates the parent folder. It copies and checks the
 * descriptor, fills a temporary file beside the destination through the pipeline and verifies it,
 * then sets its read-only state and time. The result goes to a `DurableBatches`, or `restore_file`
 * flushes, renames and folder-flushes it alone and counts it in the progress.
 */
#include "restore/file_restore.h"

#include <cerrno>
#include <charconv>
#include <fmt/format.h>
#include <fmt/std.h>

#include "ormavel/core/crypto/digest.h"
#include "ormavel/core/encoding.h"
#include "restore/path_rules.h"
#include "restore/progress.h"
#include "ormavel/core/utf8_path.h"

namespace ormavel::daemon::restore {
namespace {

using Unexpected = std::unexpected<std::string>;

// A link met by the descriptor walk reads as the path rules' refusal.
std::string folder_error_text(const core::IoError& error) {
  // A link found during the handle walk gets the same text as one found by the path check, so both
  // failures read alike.
  if (error.os_error == platform::kLinkInTheWay) return std::string(kReparsePointRefusal);
  return error.message();
}

std::expected<platform::SafeFolder, std::string> open_below(const platform::SafeFolder& target,
                                                            std::span<const std::string> names, bool create) {
  auto folder = target.open_folder(names, create);
  if (!folder) return Unexpected(folder_error_text(folder.error()));
  return std::move(*folder);
}

std::expected<RelativePath, std::string> destination_names(const platform::SafeFolder& target,
                                                           const std::filesystem::path& destination) {
  // Fails when the destination does not lie under the target's path; the names then lead from the
  // target down to it.
  auto relative = relative_to_target(target.path(), destination);
  if (!relative) return Unexpected(std::string("Server returned a restore path outside the target directory"));
  return std::move(*relative);
}

}  // namespace

std::expected<std::shared_ptr<const platform::SafeFolder>, std::string> open_restore_target(
    const std::filesystem::path& target) {
  // The path is checked for links before it is opened; everything below is then reached through
  // this one handle.
  if (auto refused = refuse_reparse_points(target); !refused) return Unexpected(refused.error());
  auto folder = platform::SafeFolder::open(target);
  if (!folder) return Unexpected(folder_error_text(folder.error()));
  return std::make_shared<const platform::SafeFolder>(std::move(*folder));
}

std::expected<void, std::string> create_restore_folder(const platform::SafeFolder& target,
                                                       const std::filesystem::path& destination) {
  if (auto refused = refuse_reparse_points(destination); !refused) return Unexpected(refused.error());
  auto names = destination_names(target, destination);
  if (!names) return Unexpected(names.error());
  // The folders only need to exist, so the opened handle is dropped at once.
  auto folder = open_below(target, names->names, true);
  if (!folder) return Unexpected(folder.error());
  return {};
}

std::expected<std::uint32_t, std::string> parse_octal_mode(std::string_view text) {
  // Only one leading '+' is removed: "+" alone becomes empty, and "++7" fails as an invalid digit.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return Unexpected(std::string("cannot parse integer from empty string"));
  std::uint32_t value = 0;
  // Base 8: "755" and "0755" both give 493.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 8);
  // "400000000000" is too large; "400000000000x" reads as an invalid digit because the overflow
  // stops at the 'x'.
  if (error == std::errc::result_out_of_range) {
    // Digits after the overflow may still be invalid; the first fault in the text decides.
    for (const char* p = end; p < text.data() + text.size(); ++p) {
      if (*p < '0' || *p > '7') return Unexpected(std::string("invalid digit found in string"));
    }
    return Unexpected(std::string("number too large to fit in target type"));
  }
  // Covers "8" and "-1", where nothing parses, and "75x", where text is left over.
  if (error != std::errc{} || end != text.data() + text.size()) {
    return Unexpected(std::string("invalid digit found in string"));
  }
  return value;
}

std::expected<void, std::string> apply_folder_metadata(const platform::SafeFolder& target,
                                                       const std::filesystem::path& destination,
                                                       const std::optional<std::string>& mode,
                                                       std::optional<platform::FileTime> modified) {
  if (auto refused = refuse_reparse_points(destination); !refused) return Unexpected(refused.error());
  // With nothing to set, the destination is not resolved or opened, but the link check above still
  // runs.
  if (!mode && !modified) return {};
  auto names = destination_names(target, destination);
  if (!names) return Unexpected(names.error());
  // Not created: the folder must already exist.
  auto folder = open_below(target, names->names, false);
  if (!folder) return Unexpected(folder.error());
  if (mode) {
    auto bits = parse_octal_mode(*mode);
    if (!bits) return Unexpected(bits.error());
    // Only the write bits matter: "555" makes the folder read-only and "755" makes it writable.
    if (auto set = folder->set_read_only(mode_is_read_only(*bits)); !set) return Unexpected(set.error().message());
  }
  if (modified) {
    if (auto set = folder->set_modified(*modified); !set) return Unexpected(set.error().message());
  }
  return {};
}

std::expected<void, std::string> write_and_verify_file(platform::TemporaryFile& file, RestoreDescriptor& descriptor,
                                                       const std::string& file_id, const std::string& server_path,
                                                       const RestoreFileContext& context, ChunkPipeline& pipeline) {
  // The slot's buffers grow once to this file's largest chunk, not chunk by chunk.
  std::uint64_t largest = 0;
  // Chunks of 4 MiB and 1 MiB reserve 4 MiB for each of the 2 chunks.
  for (const RestoreDescriptorChunk& chunk : descriptor.chunks) largest = std::max(largest, chunk.length);
  pipeline.reserve_for(largest, descriptor.chunks.size());
  core::crypto::Sha256 whole_file;
  // The pipeline writes the chunks, feeds every byte into `whole_file`, and may replace
  // `descriptor` when it renews access.
  if (auto written = pipeline.run(file, descriptor, file_id, server_path, context, whole_file); !written) {
    return written;
  }
  // The length is read back from the file itself rather than summed from the chunks.
  auto length = file.size();
  if (!length) return Unexpected(length.error().message());
  const std::string digest = core::to_hex(whole_file.finish());
  // The hex digest is compared as text, so the descriptor's hash must use the same letter case as
  // `to_hex`.
  if (*length != descriptor.size || !descriptor.hash || digest != *descriptor.hash) {
    return Unexpected(std::string("Restored file integrity mismatch"));
  }
  return {};
}

std::expected<void, std::string> restore_file(const RestoreFileContext& context, const PlannedFile& file,
                                              ChunkBuffers& buffers) {
  ChunkPipeline pipeline(buffers);
  return restore_file(context, file, pipeline);
}

std::expected<void, std::string> restore_file(const RestoreFileContext& context, const PlannedFile& file,
                                              ChunkPipeline& pipeline) {
  auto verified = verify_restored_file(context, file, pipeline);
  if (!verified) return Unexpected(std::move(verified.error()));
  DurableFileLayer& layer = *context.files;
  platform::TemporaryFile* const alone[] = {&verified->file};
  // The same data flush, rename and folder flush as a batch of one, in that order, on this thread.
  if (auto synced = layer.sync_files(alone); !synced) return Unexpected(synced.error().message());
  if (auto published = layer.publish(verified->file, verified->name); !published) {
    return Unexpected(published.error().message());
  }
  if (auto synced = layer.sync_folder(verified->folder); !synced) return Unexpected(synced.error().message());
  // A file is counted only after its folder flush has succeeded.
  context.files_done->fetch_add(1);
  context.publish_progress(file.server_path);
  return {};
}

std::expected<VerifiedFile, std::string> verify_restored_file(const RestoreFileContext& context,
                                                              const PlannedFile& file, ChunkPipeline& pipeline) {
  // A cancel is checked before any folder is opened or created.
  if (context.cancelled()) return Unexpected(std::string("Restore cancelled"));
  if (auto refused = refuse_reparse_points(file.destination); !refused) return Unexpected(refused.error());
  auto names = destination_names(*context.target, file.destination);
  if (!names) return Unexpected(names.error());
  // No names means the destination is the target folder itself, which leaves no file name.
  if (names->empty()) return Unexpected(std::string("Missing restore parent"));
  const std::string name = names->names.back();
  // Every name but the last forms the parent folder, created here if it is missing.
  const std::span<const std::string> parent_names(names->names.data(), names->names.size() - 1);
  auto folder = open_below(*context.target, parent_names, true);
  if (!folder) return Unexpected(folder.error());

  // A null table is treated as a missing descriptor; the default iterator is never compared or
  // dereferenced.
  const auto found = context.descriptors != nullptr ? context.descriptors->find(file.file_id)
                                                    : DescriptorTable::const_iterator{};
  if (context.descriptors == nullptr || found == context.descriptors->end()) {
    return Unexpected(std::string("Missing restore descriptor"));
  }
  // Copied, because a renewal replaces it and the table is shared read-only by every thread.
  RestoreDescriptor descriptor = found->second;
  // Coverage is checked against the planned size, not against the descriptor's own size.
  if (auto covered = check_chunk_coverage(descriptor, file.size); !covered) return Unexpected(covered.error());
  // Checked again now that parent folders may have been created, and once more after the download.
  if (auto refused = refuse_reparse_points(file.destination); !refused) return Unexpected(refused.error());

  auto temporary = folder->create_temporary();
  if (!temporary) {
    const auto& error = temporary.error();
    // `names_exhausted` means no free temporary name was left, as opposed to an OS error.
    const std::string cause = error.names_exhausted ? "too many temporary files exist" : error.cause.message();
    return Unexpected(fmt::format("{} at path {:?}", cause, core::utf8_of(error.path)));
  }
  if (auto written = write_and_verify_file(*temporary, descriptor, file.file_id, file.server_path, context, pipeline);
      !written) {
    return Unexpected(written.error());
  }
  // Checked again after the download, so a restore cancelled meanwhile does not hand over its
  // file.
  if (context.cancelled()) return Unexpected(std::string("Restore cancelled"));
  if (auto refused = refuse_reparse_points(file.destination); !refused) return Unexpected(refused.error());
  // The read-only state is set on the temporary file, so the rename brings it along; `publish`
  // replaces a read-only destination.
  if (descriptor.mode) {
    auto bits = parse_octal_mode(*descriptor.mode);
    if (!bits) return Unexpected(bits.error());
    if (auto set = temporary->set_read_only(mode_is_read_only(*bits)); !set) {
      return Unexpected(set.error().message());
    }
  }
  // A time beyond what Windows can store is left as the restore wrote it.
  if (descriptor.mtime && *descriptor.mtime <= kMaxFileTimeSeconds) {
    // A negative time is clamped to the epoch, so -5 becomes 0, with no nanoseconds.
    const platform::FileTime time{std::max<std::int64_t>(*descriptor.mtime, 0), 0};
    if (auto set = temporary->set_modified(time); !set) return Unexpected(set.error().message());
  }
  // The size comes from the descriptor, which the check above found equal to the written length.
  return VerifiedFile{std::move(*temporary), std::move(*folder), name, file.server_path, descriptor.size};
}

}  // namespace ormavel::daemon::restore
