// Flat listings of a restore point's tree: one folder, or a whole subtree
// walked folder by folder, each entry with its full "/"-separated path. The
// service answers one folder per request; nodes may carry their children,
// which are listed directly after them. No state; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ormavel/core/api/client.h"
#include "ormavel/core/api/snapshot.h"
#include "state/app_state.h"

namespace ormavel::daemon::restore {

struct ListingEntry {
  std::string path;  // built from the folder asked for and the node's name
  std::string entry_type;
  std::optional<std::string> file_id;
  std::optional<std::string> mtime;
  std::optional<std::string> mode;
  std::uint64_t size = 0;
  bool is_dir = false;
  bool operator==(const ListingEntry&) const = default;
};

// Bounds of a walk, whatever the service answers: one folder's listing as
// read, the entries of a whole walk, and the depth and length of a path.
inline constexpr std::size_t kMaxListingBytes = 32u << 20;
inline constexpr std::size_t kMaxTreeEntries = 3'000'000;
inline constexpr std::size_t kMaxTreeDepth = 256;
inline constexpr std::size_t kMaxTreePathBytes = 128u << 10;

// The content of folder `path` (and, when `recursive`, of every folder
// below it, requested one at a time, depth first) through the operation's
// `client`. The folder itself is not part of the result. Any failure returns
// only its text: "Cyclic snapshot tree" when a folder comes up twice, a bound's text,
// "Restore cancelled" once the cancel flag is up (seen within a second while
// a listing is out or waits for a retry), or the ApiError's.
std::expected<std::vector<ListingEntry>, std::string> fetch_snapshot_tree(const state::AppState& state,
                                                                         const core::api::ApiClient& client,
                                                                         std::string_view snapshot_id,
                                                                         std::string_view path, bool recursive);

// Appends one entry per node, each directly followed by its children's.
void listing_entries_from_tree(std::string_view parent, std::vector<core::api::FileEntry> nodes,
                               std::vector<ListingEntry>& result);

// The folder that holds `path`; "/" for a root entry, "/" itself or "".
std::string listing_parent(std::string_view path);

}  // namespace ormavel::daemon::restore
