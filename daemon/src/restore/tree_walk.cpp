/*
 * Turns the service's per-folder tree answers into flat ListingEntry lists with full "/"-separated
 * paths. fetch_snapshot_tree walks folders with an explicit stack, asking for one non-recursive
 * listing at a time through a client whose answer size is capped. It checks cancel, repeated
 * folders and the size bounds as it goes.
 */
#include "restore/tree_walk.h"

#include <algorithm>
#include <functional>
#include <unordered_set>

#include <fmt/format.h>

#include "ormavel/core/api/endpoints.h"
#include "restore/authorized_client.h"

namespace ormavel::daemon::restore {

namespace {

// Trailing slashes are stripped so that "/a" and "/a/" build the same child paths and hash alike.
std::string_view without_trailing_slashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

void listing_entries_from_tree(std::string_view parent, std::vector<core::api::FileEntry> nodes,
                               std::vector<ListingEntry>& result) {
  // The root "/" becomes an empty base, so its children come out as "/name". Example: parent
  // "/docs/" with node "a" gives "/docs/a".
  const std::string base(without_trailing_slashes(parent));
  for (core::api::FileEntry& node : nodes) {
    ListingEntry entry;
    entry.path = base + "/" + node.name;
    entry.is_dir = node.type == "directory";
    entry.entry_type = std::move(node.type);
    entry.file_id = std::move(node.file_id);
    entry.mtime = std::move(node.mtime);
    entry.mode = std::move(node.mode);
    // A node without a size counts as 0 bytes.
    entry.size = node.size.value_or(0);
    // The path is copied before `entry` is moved into `result`, because the recursion needs it
    // after the move.
    const std::string path = entry.path;
    result.push_back(std::move(entry));
    if (node.children) listing_entries_from_tree(path, std::move(*node.children), result);
  }
}

std::string listing_parent(std::string_view path) {
  path = without_trailing_slashes(path);
  const std::size_t slash = path.rfind('/');
  // Example: "/a/b/" gives "/a", while "/a", "a" and "" all give "/".
  if (slash == std::string_view::npos || slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::expected<std::vector<ListingEntry>, std::string> fetch_snapshot_tree(const state::AppState& state,
                                                                         const core::api::ApiClient& client,
                                                                         std::string_view snapshot_id,
                                                                         std::string_view path, bool recursive) {
  const core::api::ApiClient lister = client.with_answer_cap(kMaxListingBytes);
  std::vector<ListingEntry> result;
  // Hashes of the folders listed so far: eight bytes a folder, however long
  // its path. A collision fails the walk as a cycle; it never skips a folder.
  std::unordered_set<std::size_t> visited;
  // The stack is last-in first-out, so the walk goes depth first.
  std::vector<std::string> stack{std::string(path)};
  while (!stack.empty()) {
    // Polled before each folder's request, so a cancel ends the walk between listings.
    if (state.fields().cancel_requested.load()) return std::unexpected(std::string("Restore cancelled"));
    std::string dir = std::move(stack.back());
    stack.pop_back();
    if (!visited.insert(std::hash<std::string_view>{}(without_trailing_slashes(dir))).second) {
      return std::unexpected(std::string("Cyclic snapshot tree"));
    }
    auto answer = core::api::get_snapshot_tree(lister, snapshot_id, std::string_view(dir), false);
    if (!answer) return std::unexpected(operation_failure(state, answer.error()));
    // Only the entries this answer added are checked below, each entry once.
    const std::size_t first = result.size();
    listing_entries_from_tree(dir, std::move(answer->entries), result);
    // The entry bound covers the whole walk, not one folder.
    if (result.size() > kMaxTreeEntries) {
      return std::unexpected(fmt::format("Snapshot tree has more than {} entries", kMaxTreeEntries));
    }
    for (std::size_t i = first; i < result.size(); ++i) {
      const ListingEntry& entry = result[i];
      if (entry.path.size() > kMaxTreePathBytes) {
        return std::unexpected(fmt::format("Snapshot tree path is longer than {} bytes", kMaxTreePathBytes));
      }
      // Depth is the number of '/' in a path. Example: "/a/b" has two.
      if (std::count(entry.path.begin(), entry.path.end(), '/') > static_cast<std::ptrdiff_t>(kMaxTreeDepth)) {
        return std::unexpected(fmt::format("Snapshot tree is deeper than {} levels", kMaxTreeDepth));
      }
      // Subfolders are queued only for a recursive walk. A non-recursive call lists exactly one
      // folder.
      if (recursive && entry.is_dir) stack.push_back(entry.path);
    }
  }
  return result;
}

}  // namespace ormavel::daemon::restore
