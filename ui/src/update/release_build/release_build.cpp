/*
 * Copies the values built into the program into ReleaseSettings. An empty built-in key leaves
 * public_key_hex unset, which turns update checks off, and an empty test CA file name gives none.
 */
#include "ormavel/ui/release_build_settings.h"
#include "update/release_manifest.h"

namespace ormavel::ui::update {

ReleaseSettings build_release_settings() {
  ReleaseSettings settings;
  if (!build::kReleasePublicKey.empty()) settings.public_key_hex = std::string(build::kReleasePublicKey);
  settings.builtin_base_url = std::string(build::kReleaseBaseUrl);
  for (std::string_view host : build::kTrustedReleaseHosts) settings.trusted_hosts.emplace_back(host);
  settings.scheme_tag = std::string(build::kReleaseSchemeTag);
  return settings;
}

std::optional<std::string> build_release_test_ca_file() {
  if (build::kReleaseTestCaFile.empty()) return std::nullopt;
  return std::string(build::kReleaseTestCaFile);
}

}  // namespace ormavel::ui::update
