// Where releases are looked for, how the signed manifest `latest.json` is
// fetched and bounded, which entry applies to this computer, which hosts an
// installer may come from, and the ordered checks that end in an Ed25519
// verification with the key built into the program. Any thread; nothing here
// holds state.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ormavel/core/http/client.h"
#include "update/update_records.h"

namespace ormavel::ui::update {

inline constexpr std::string_view kPlatformKey = "windows-x86_64";
inline constexpr std::size_t kManifestCap = 65'536;
inline constexpr std::uint64_t kMaxInstallerSize = 2'147'483'648;  // 2^31

// The failure of every updater step.
struct UpdateError {
  enum class Kind { ReleaseChanged, Connection, Other };
  Kind kind = Kind::Other;
  std::string text;  // empty for ReleaseChanged

  static UpdateError release_changed() { return {Kind::ReleaseChanged, {}}; }
  static UpdateError connection(std::string text) { return {Kind::Connection, std::move(text)}; }
  static UpdateError other(std::string text) { return {Kind::Other, std::move(text)}; }
  // The text as logged and shown in notices.
  std::string message() const;
  bool operator==(const UpdateError&) const = default;
};

inline constexpr std::string_view kReleaseChangedText =
    "Release changed since update approval; check for updates again";
inline constexpr std::string_view kUpdatesDisabledText =
    "Automatic updates are disabled: no release verification key was configured at build time";

// The fixed inputs of verification and selection. The program takes them from
// the build (`build_release_settings`); tests give their own.
struct ReleaseSettings {
  std::optional<std::string> public_key_hex;  // none: updates are disabled
  std::string builtin_base_url;
  std::vector<std::string> trusted_hosts;
  std::string scheme_tag;
};
// Defined apart from this library (ormavel_ui_release_build), so a test build of
// the program can carry a key and test CA of its own.
ReleaseSettings build_release_settings();
// The CA file a test build trusts for release downloads; none in a product build.
std::optional<std::string> build_release_test_ca_file();

// One platform's release from a manifest; trusted only once verified.
struct PlatformRelease {
  std::string version;
  std::string platform;
  std::string url;
  std::string sha256;
  std::string signature;
  std::uint64_t size = 0;
};

// "ORMAVEL_RELEASE_BASE_URL" trimmed and without trailing "/" when that leaves
// text; else the built-in base once `server_api_url` parses with a host.
std::expected<std::string, std::string> release_base_url(std::string_view server_api_url,
                                                         const ReleaseSettings& settings);

// GET `{base}/latest.json` under the 65,536-byte cap, decode, select, verify.
// `expected_version`: the approved version; another signed version is ReleaseChanged.
std::expected<PlatformRelease, UpdateError> fetch_release_manifest(
    std::string_view base_url, const core::http::Client& client, const ReleaseSettings& settings,
    const std::optional<std::string>& expected_version);

std::expected<PlatformRelease, UpdateError> select_platform_release(Manifest manifest, std::string_view platform,
                                                                    std::string_view base_url,
                                                                    const ReleaseSettings& settings);

std::expected<void, UpdateError> verify_release_manifest(const PlatformRelease& release,
                                                         const ReleaseSettings& settings,
                                                         const std::optional<std::string>& expected_version);

// The five lines the signature covers, each ended by one line feed.
std::string signed_release_message(const PlatformRelease& release, std::string_view scheme_tag);

// Plain Ed25519 (no pre-hash, no context). False for any length other than 32 and 64.
bool ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> signature,
                    std::string_view message);

// True when `host` equals `trusted` or is a subdomain of it.
bool host_matches(std::string_view host, std::string_view trusted);

}  // namespace ormavel::ui::update
