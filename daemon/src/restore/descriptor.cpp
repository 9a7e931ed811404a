/*
 * Turns a restore URL answer into the descriptor a restore works from. It checks that the
 * descriptor's chunks exactly tile the listed file and that it carries a whole-file hash of 64 hex
 * digits. It compares two descriptors on the fields that decide the restored bytes, and publishes
 * progress for a file context.
 */
#include "restore/descriptor.h"

#include <limits>

#include "backup/retention.h"
#include "restore/progress.h"

namespace ormavel::daemon::restore {

RestoreDescriptor restore_descriptor_from_response(const core::api::RestoreUrlResponse& response) {
  RestoreDescriptor descriptor;
  descriptor.mtime = response.mtime;
  descriptor.hash = response.hash;
  descriptor.mode = response.mode;
  descriptor.size = response.size;
  descriptor.chunks.reserve(response.chunks.size());
  for (const auto& chunk : response.chunks) {
    descriptor.chunks.push_back({chunk.url, chunk.hash, chunk.headers, chunk.offset, chunk.length});
  }
  // expires_soon in the chunk pipeline treats a descriptor without this expiry as never expiring.
  descriptor.expires_at = backup::parse_rfc3339(response.expires_at);
  return descriptor;
}

std::expected<void, std::string> check_chunk_coverage(const RestoreDescriptor& descriptor,
                                                      std::uint64_t listed_size) {
  if (descriptor.size != listed_size) {
    return std::unexpected(std::string("Restore file size differs from snapshot listing"));
  }
  // Example: for a size of 10, chunks (0,4),(4,6) pass; (0,4),(5,5) fail at the gap; (0,4),(4,4)
  // end at 8 and are incomplete. With no chunks, only a size of 0 passes.
  std::uint64_t expected = 0;
  for (const auto& chunk : descriptor.chunks) {
    if (chunk.offset != expected || chunk.length == 0) {
      return std::unexpected(std::string("Invalid restore chunk coverage"));
    }
    // Checked before the sum below, so offset + length cannot wrap.
    if (chunk.length > std::numeric_limits<std::uint64_t>::max() - chunk.offset) {
      return std::unexpected(std::string("Restore chunk size overflow"));
    }
    if (chunk.offset + chunk.length > descriptor.size) {
      return std::unexpected(std::string("Restore chunk exceeds file size"));
    }
    expected = chunk.offset + chunk.length;
  }
  if (expected != descriptor.size) return std::unexpected(std::string("Incomplete restore chunk coverage"));
  const auto is_hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  if (!descriptor.hash || descriptor.hash->size() != 64 ||
      !std::all_of(descriptor.hash->begin(), descriptor.hash->end(), is_hex)) {
    return std::unexpected(std::string("Missing or invalid whole-file hash"));
  }
  return {};
}

bool same_integrity_metadata(const RestoreDescriptor& a, const RestoreDescriptor& b) {
  if (a.size != b.size || a.hash != b.hash || a.mtime != b.mtime || a.mode != b.mode ||
      a.chunks.size() != b.chunks.size()) {
    return false;
  }
  // URLs and headers are not compared, so two descriptors that differ only in download access
  // count as the same.
  for (std::size_t i = 0; i < a.chunks.size(); ++i) {
    const auto& x = a.chunks[i];
    const auto& y = b.chunks[i];
    if (x.hash != y.hash || x.offset != y.offset || x.length != y.length) return false;
  }
  return true;
}

void RestoreFileContext::publish_progress(const std::string& server_path) const {
  // Clamped so the bytes shown never exceed the total, even when more were counted.
  const std::uint64_t bytes = std::min(bytes_done->load(), bytes_total);
  update_restore_progress(state, plan_name, server_path, started, clock->steady_now(),
                          {files_done->load(), files_total, bytes, bytes_total});
}

}  // namespace ormavel::daemon::restore
