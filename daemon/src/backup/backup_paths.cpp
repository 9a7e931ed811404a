/*
 * Turns a plan's path texts into filesystem paths by running each through the policy expander with
 * the process environment, then applies the plan's rule for what a missing match means. Plans that
 * are not mandated use expand_required_path, so the first text that fails to expand or matches
 * nothing ends the whole call. Mandated plans use expand_policy_roots, where an entry marked
 * backup_if_exists keeps only the matches present on this machine. build_snapshot_roots expands
 * the same texts again, but labels each existing match for the restore-point record.
 */
#include "backup/backup_paths.h"

#include <set>

#include <fmt/format.h>

#include "ormavel/core/policy/expand.h"
#include "ormavel/core/scan/scan.h"
#include "ormavel/core/utf8_path.h"

namespace ormavel::daemon::backup {
namespace {

namespace fs = std::filesystem;
namespace policy = core::policy;
using Paths = std::vector<fs::path>;

// Puts the text as written in front of the expander's message, so the error names the entry that
// failed.
std::string failure(std::string_view text, const policy::ExpandError& error) {
  return fmt::format("{}: {}", text, error.message());
}

// Follows links, as the scan reads its roots.
bool exists_here(const fs::path& path) {
  // fs::status follows links, so a link to a missing target counts as absent; on any error the
  // status it returns is one that fs::exists reads as false, and nothing throws.
  std::error_code ec;
  return fs::exists(fs::status(path, ec));
}

// Moves one expansion's paths onto the end, so the entries keep their order.
void append(Paths& to, Paths from) {
  for (auto& path : from) to.push_back(std::move(path));
}

}  // namespace

std::expected<Paths, std::string> expand_required_path(std::string_view text) {
  // Expansion can succeed with an empty list, for example a wildcard over an empty folder; a
  // required path turns that into an error.
  auto expanded = policy::expand_policy_path(text, policy::process_environment());
  if (!expanded) return std::unexpected(failure(text, expanded.error()));
  if (expanded->empty()) return std::unexpected(fmt::format("{}: the wildcard matches no file or folder", text));
  return std::move(*expanded);
}

std::expected<Paths, std::string> expand_policy_roots(const std::vector<store::OrgPolicyPathData>& entries) {
  // Read once for the optional entries; required entries read the environment again through
  // expand_required_path.
  const policy::Environment env = policy::process_environment();
  Paths out;
  for (const auto& entry : entries) {
    if (!entry.backup_if_exists) {
      // A required entry that fails stops the whole list; later entries are not expanded.
      auto required = expand_required_path(entry.path);
      if (!required) return std::unexpected(std::move(required.error()));
      append(out, std::move(*required));
      continue;
    }
    auto optional = policy::expand_policy_path(entry.path, env);
    if (!optional) return std::unexpected(failure(entry.path, optional.error()));
    // An optional path that is not here is no root: the scan would fail the whole run for it.
    std::erase_if(*optional, [](const fs::path& path) { return !exists_here(path); });
    append(out, std::move(*optional));
  }
  return out;
}

std::expected<Paths, std::string> resolve_backup_paths(const store::BackupSetData& plan) {
  if (plan.is_org_mandated) {
    if (!plan.org_policy_paths.empty()) return expand_policy_roots(plan.org_policy_paths);
    // With both lists empty the result is empty, which execute_backup turns into a skipped run.
    std::vector<store::OrgPolicyPathData> optional;
    for (const auto& path : plan.paths) optional.push_back({path, true});
    return expand_policy_roots(optional);
  }
  Paths out;
  for (const auto& path : plan.paths) {
    auto required = expand_required_path(path);
    if (!required) return std::unexpected(std::move(required.error()));
    append(out, std::move(*required));
  }
  return out;
}

std::expected<std::vector<store::SnapshotRoot>, std::string> build_snapshot_roots(const store::BackupSetData& plan) {
  const policy::Environment env = policy::process_environment();
  std::vector<store::SnapshotRoot> roots;
  std::set<std::string> labels;
  std::size_t existing = 0;
  // Policy paths are not read here, and every path is optional, so the roots follow plan.paths
  // alone.
  for (const auto& text : plan.paths) {
    auto expanded = policy::expand_policy_path(text, env);
    if (!expanded) return std::unexpected(failure(text, expanded.error()));
    for (const auto& path : *expanded) {
      if (!exists_here(path)) continue;
      // existing counts only the roots kept so far, so a skipped missing path does not shift the
      // index given to root_label; labels is passed on each call with it.
      roots.push_back({core::scan::root_label(path, existing, labels), core::utf8_of(path)});
      ++existing;
    }
  }
  return roots;
}

}  // namespace ormavel::daemon::backup
