// One folder of a restore point, from the service's tree or from the
// restore point's "data" folder in the local store.
#include <algorithm>
#include <system_error>

#include "api/error_code.h"
#include "api/router.h"
#include "ormavel/core/api/endpoints.h"
#include "ormavel/core/text/lower_case.h"
#include "ormavel/platform/file_info.h"
#include "restore/authorized_client.h"
#include "snapshots/local_store.h"
#include "snapshots/routes.h"
#include "store/cells.h"
#include "store/store_io.h"
#include "ormavel/core/utf8_path.h"

namespace ormavel::daemon::snapshots {

namespace fs = std::filesystem;
namespace http = core::http;

namespace {

// True for a letter followed by ':', as in "C:" or "c:\x", so drive-absolute Windows paths can be
// refused.
bool is_drive_prefix(std::string_view text) {
  return text.size() >= 2 && text[1] == ':' &&
         ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'));
}

// "/" for the root, else "/" and the components joined with "/".
std::string tree_form(const std::vector<std::string>& components) {
  std::string out;
  for (const auto& c : components) out += "/" + c;
  return out.empty() ? "/" : out;
}

// A node with no size gets 0; the entry's path joins the requested folder's tree form with the
// node's name.
FileEntry from_tree_node(const core::api::FileEntry& node, std::string_view parent) {
  return FileEntry{core::api::tree_entry_path(parent, node.name), node.name, node.is_dir(), node.size.value_or(0),
                   node.mtime, node.file_id};
}

// Errors come back as finished responses: 401 with no active profile, 500 when the store search
// fails, 404 when the point or the folder is absent, and 400 when the path names something that is
// not a folder.
std::expected<std::vector<FileEntry>, http::ServerResponse> list_local_folder(
    const state::AppState& state, std::string_view id, const std::vector<std::string>& components) {
  // Signed out, with no profile to hold a local store, is what the answer says.
  if (!store::active_profile_dir(state.fields().cells)) {
    return std::unexpected(http::ServerResponse::text(401, "Not authenticated"));
  }
  auto found = find_local_snapshot(state, id);
  if (!found) return std::unexpected(http::ServerResponse::empty(500));
  if (!*found) return std::unexpected(http::ServerResponse::empty(404));
  // The components come from normalize_browse_path, so none is "..", "." or empty, and none holds
  // a separator.
  fs::path folder = (*found)->dir / "data";
  for (const auto& c : components) folder /= c;
  auto info = platform::target_info(folder);
  if (!info) return std::unexpected(http::ServerResponse::empty(404));
  if (info->type != platform::FileInfo::Type::Directory) return std::unexpected(http::ServerResponse::empty(400));

  // At the root the parent is empty rather than the "/" that tree_form gives, which is the parent
  // the cloud path uses.
  const std::string parent = components.empty() ? std::string() : tree_form(components);
  std::vector<FileEntry> entries;
  std::error_code ec;
  // The error_code overloads turn an unreadable folder or a failed step into a 500 instead of an
  // exception.
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    auto own = platform::entry_info(it->path());
    if (!own) return std::unexpected(http::ServerResponse::empty(500));
    const bool is_dir = own->type == platform::FileInfo::Type::Directory;
    std::string name = store::utf8_lossy(core::utf8_of(it->path().filename()));
    // Folders report size 0, the time is written as RFC 3339 UTC, and local entries carry no file
    // id.
    entries.push_back(FileEntry{core::api::tree_entry_path(parent, name), name, is_dir, is_dir ? 0 : own->size,
                                state::rfc3339_utc(own->modified), std::nullopt});
  }
  if (ec) return std::unexpected(http::ServerResponse::empty(500));
  return entries;
}

}  // namespace

// Leading '/' are stripped first, so "/C:/x" is refused as a drive path just as "C:/x" is. Both
// '/' and '\' split the rest, empty and "." parts are dropped, and any ".." refuses the whole
// path. For example "/a//./b\c" gives {"a","b","c"}, "" gives the empty list for the root, and
// "a/../b" gives nullopt.
std::optional<std::vector<std::string>> normalize_browse_path(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  if (path.starts_with('\\') || is_drive_prefix(path)) return std::nullopt;
  std::vector<std::string> components;
  while (!path.empty()) {
    const std::size_t cut = path.find_first_of("/\\");
    const std::string_view part = path.substr(0, cut);
    path = cut == std::string_view::npos ? std::string_view() : path.substr(cut + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    components.emplace_back(part);
  }
  return components;
}

// Folders come before files, then names are compared by their lower-case form, computed once per
// entry. The sort is stable, so names equal apart from case keep their listing order.
void sort_file_entries(std::vector<FileEntry>& entries) {
  std::vector<std::pair<std::string, FileEntry>> keyed;
  keyed.reserve(entries.size());
  for (auto& e : entries) {
    std::string key = core::text::lower_case(e.name);
    keyed.emplace_back(std::move(key), std::move(e));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.second.is_dir != b.second.is_dir) return a.second.is_dir;
    return a.first < b.first;
  });
  entries.clear();
  for (auto& [key, e] : keyed) entries.push_back(std::move(e));
}

// Returns 400 for a path normalize_browse_path refuses and 500 when the client lookup itself
// fails. A signed-in client lists the cloud tree; signed out, the local store is listed instead.
http::ServerResponse browse_snapshot_handler(const state::AppState& state, std::string_view id,
                                             const api::BrowseRequest& request) {
  const auto components = normalize_browse_path(request.path);
  if (!components) return http::ServerResponse::empty(400);
  auto client = restore::signed_in_client(state);
  if (!client) return http::ServerResponse::text(500, std::move(client.error()));

  std::vector<FileEntry> entries;
  if (*client) {
    const std::string parent = tree_form(*components);
    // The folder is named in tree form, e.g. {"a","b"} gives "/a/b".
    auto tree = core::api::get_snapshot_tree(**client, id, std::string_view(parent), false);
    // An unchanged run's restore point has no tree of its own; the answer says so rather than show it empty.
    if ((!tree && tree.error().kind() == core::api::ApiError::Kind::NotFound) || (tree && tree->entries.empty())) {
      // The point is fetched only when the tree is missing or empty; if that fetch fails or the
      // status is not "skipped", handling goes on, so an empty tree gives an empty list and a
      // missing one gives 404.
      if (auto point = core::api::get_snapshot(**client, id); point && point->status == "skipped") {
        return http::ServerResponse::text(409, std::string(kSkippedPointText));
      }
    }
    if (!tree) {
      if (tree.error().kind() == core::api::ApiError::Kind::SubscriptionRequired) {
        auto [status, body] = api::api_error_response(tree.error());
        return http::ServerResponse::text(status, std::move(body));
      }
      // The service's own answer to an unknown id means nothing to the user.
      if (tree.error().kind() == core::api::ApiError::Kind::NotFound) {
        return http::ServerResponse::text(404, "Restore point or folder not found");
      }
      // Any other failure is 502 carrying the service's message.
      return http::ServerResponse::text(502, "Could not open this recovery point: " + tree.error().message());
    }
    entries.reserve(tree->entries.size());
    for (const auto& node : tree->entries) entries.push_back(from_tree_node(node, parent));
  } else {
    auto local = list_local_folder(state, id, *components);
    if (!local) return std::move(local.error());
    entries = std::move(*local);
  }
  // Cloud and local listings are ordered the same way before they go out.
  sort_file_entries(entries);
  return api::json_response(200, entries);
}

}  // namespace ormavel::daemon::snapshots
