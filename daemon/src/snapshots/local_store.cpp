/*
 * Keeps each restore point's record as meta.json inside the point's folder, with point folders
 * grouped under plan folders in the local store. Listing walks a single plan folder; finding walks
 * every plan folder for a point folder of the given id and stops at the first one with a readable
 * record. Ids must pass is_store_id before they are joined to a path, and an id that fails answers
 * "none" rather than an error. Links to folders are never followed, and a record that cannot be
 * read or parsed is skipped without error.
 */
#include "snapshots/local_store.h"

#include <algorithm>
#include <system_error>

#include "ormavel/core/encoding.h"
#include "ormavel/platform/files.h"
#include "store/atomic_write.h"
#include "store/layout.h"

namespace ormavel::daemon::snapshots {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMetaFile = "meta.json";

core::IoError io_error(const std::error_code& ec) { return core::IoError::from_os(ec.value()); }

// Real folders only: a link (or junction) to a folder is not followed.
std::expected<bool, core::IoError> is_plain_dir(const fs::directory_entry& entry) {
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link to a folder counts as not a folder.
  const auto status = entry.symlink_status(ec);
  if (ec) return std::unexpected(io_error(ec));
  return fs::is_directory(status);
}

// Calls `visit` for every plain folder of `dir` in listing order until it
// answers true; an entry that cannot be read ends the walk with its error.
template <class Visit>
std::expected<void, core::IoError> for_each_plain_dir(const fs::path& dir, Visit visit) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(io_error(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    auto plain = is_plain_dir(*it);
    if (!plain) return std::unexpected(plain.error());
    // A visitor answering true ends the walk early with success; entries that are not plain
    // folders are passed over.
    if (*plain && visit(it->path())) return {};
  }
  // An error from the iterator's increment is reported only after the loop.
  if (ec) return std::unexpected(io_error(ec));
  return {};
}

}  // namespace

// On top of being a path component, the id may not hold ':', so a text such as "c:x" is refused.
bool is_store_id(std::string_view id) { return store::is_path_component(id) && id.find(':') == std::string_view::npos; }

std::expected<void, core::IoError> write_snapshot_metadata(const fs::path& dir, const SnapshotMetadata& record) {
  // The write goes through write_atomically.
  return store::write_atomically(dir / kMetaFile, store::render_snapshot_metadata(record));
}

std::optional<SnapshotMetadata> read_snapshot_metadata(const fs::path& dir) {
  auto text = platform::read_file(dir / kMetaFile);
  // A missing file, a read failure, text that is not UTF-8 and a record that will not parse all
  // give nullopt alike.
  if (!text || !core::is_valid_utf8(*text)) return std::nullopt;
  auto record = store::parse_snapshot_metadata(*text);
  if (!record) return std::nullopt;
  return std::move(*record);
}

std::expected<std::vector<SnapshotMetadata>, core::IoError> list_snapshot_metadata(const state::AppState& state,
                                                                                   std::string_view plan_id) {
  std::vector<SnapshotMetadata> records;
  // An id that cannot name a folder yields an empty list, not an error.
  if (!is_store_id(plan_id)) return records;
  auto dir = store::snapshot_dir(state.config(), state.fields().cells, plan_id);
  if (!dir) return std::unexpected(dir.error());
  auto walked = for_each_plain_dir(*dir, [&](const fs::path& point) {
    if (auto record = read_snapshot_metadata(point)) records.push_back(std::move(*record));
    return false;
  });
  if (!walked) return std::unexpected(walked.error());
  // Newest first by comparing the created_at texts; the sort is stable, so equal times keep folder
  // listing order.
  std::stable_sort(records.begin(), records.end(),
                   [](const SnapshotMetadata& a, const SnapshotMetadata& b) { return a.created_at > b.created_at; });
  return records;
}

std::expected<std::optional<LocalSnapshot>, core::IoError> find_local_snapshot(const state::AppState& state,
                                                                               std::string_view snapshot_id) {
  // An invalid id is simply not found.
  if (!is_store_id(snapshot_id)) return std::optional<LocalSnapshot>();
  auto tree = store::subscriber_snapshots_dir(state.config(), state.fields().cells);
  if (!tree) return std::unexpected(tree.error());
  std::optional<LocalSnapshot> found;
  auto walked = for_each_plain_dir(*tree, [&](const fs::path& plan) {
    const fs::path point = plan / snapshot_id;
    std::error_code ec;
    // A plan without this point, or whose point has no readable record, is passed over and the
    // search goes on; the first match in listing order wins.
    if (!fs::is_directory(point, ec)) return false;
    auto record = read_snapshot_metadata(point);
    if (!record) return false;
    found = LocalSnapshot{std::move(*record), point};
    return true;
  });
  if (!walked) return std::unexpected(walked.error());
  return found;
}

}  // namespace ormavel::daemon::snapshots
