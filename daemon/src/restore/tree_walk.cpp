#include "restore/tree_walk.h"

#include <unordered_set>

#include "ormavel/core/api/endpoints.h"
#include "restore/authorized_client.h"

namespace ormavel::daemon::restore {

namespace {

std::string_view without_trailing_slashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

void listing_entries_from_tree(std::string_view parent, std::vector<core::api::FileEntry> nodes,
                               std::vector<ListingEntry>& result) {
  const std::string base(without_trailing_slashes(parent));
  for (core::api::FileEntry& node : nodes) {
    ListingEntry entry;
    entry.path = base + "/" + node.name;
    entry.is_dir = node.type == "directory";
    entry.entry_type = std::move(node.type);
    entry.file_id = std::move(node.file_id);
    entry.mtime = std::move(node.mtime);
    entry.mode = std::move(node.mode);
    entry.size = node.size.value_or(0);
    const std::string path = entry.path;
    result.push_back(std::move(entry));
    if (node.children) listing_entries_from_tree(path, std::move(*node.children), result);
  }
}

std::string listing_parent(std::string_view path) {
  path = without_trailing_slashes(path);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::expected<std::vector<ListingEntry>, std::string> fetch_snapshot_tree(const state::AppState& state,
                                                                         std::string_view snapshot_id,
                                                                         std::string_view path, bool recursive) {
  auto client = authenticated_restore_client(state);
  if (!client) return std::unexpected(std::move(client.error()));
  std::vector<ListingEntry> result;
  std::unordered_set<std::string> visited;
  std::vector<std::string> stack{std::string(path)};
  while (!stack.empty()) {
    std::string dir = std::move(stack.back());
    stack.pop_back();
    if (!visited.insert(dir).second) return std::unexpected(std::string("Cyclic snapshot tree"));
    auto answer = core::api::get_snapshot_tree(*client, snapshot_id, std::string_view(dir), false);
    if (!answer) return std::unexpected(answer.error().message());
    std::vector<ListingEntry> listed;
    listing_entries_from_tree(dir, std::move(answer->entries), listed);
    if (recursive) {
      for (const ListingEntry& entry : listed) {
        if (entry.is_dir) stack.push_back(entry.path);
      }
    }
    result.insert(result.end(), std::make_move_iterator(listed.begin()), std::make_move_iterator(listed.end()));
  }
  return result;
}

}  // namespace ormavel::daemon::restore
