/*
 * Finds and checks the signed release for this platform. release_base_url picks where to look, and
 * fetch_release_manifest reads latest.json there. select_platform_release takes this platform's
 * entry and checks the installer's host. verify_release_manifest checks the fields and the Ed25519
 * signature over signed_release_message. A release comes back only when all of these pass.
 */
#include "update/release_manifest.h"

#include <cstdlib>
#include <memory>

#include <fmt/core.h>
#include <openssl/evp.h>

#include "ormavel/core/encoding.h"
#include "ormavel/core/http/url.h"
#include "ormavel/core/text/trim.h"
#include "update/version_order.h"

namespace ormavel::ui::update {
namespace {

std::string_view without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// Only lower-case letters pass, so two texts for the same digest cannot differ by case.
bool is_lower_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The deleters let unique_ptr free the OpenSSL key and context on every return path.
struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

std::string UpdateError::message() const {
  // A changed release always shows the fixed kReleaseChangedText, whatever its text holds.
  return kind == Kind::ReleaseChanged ? std::string(kReleaseChangedText) : text;
}

std::expected<std::string, std::string> release_base_url(std::string_view server_api_url,
                                                         const ReleaseSettings& settings) {
  if (const char* variable = std::getenv("ORMAVEL_RELEASE_BASE_URL")) {
    const std::string_view base = without_trailing_slashes(core::text::trim(variable));
    if (!base.empty()) return std::string(base);
  }
  const std::string_view api = without_trailing_slashes(server_api_url);
  const auto url = core::http::parse_absolute_url(api);
  if (!url) return std::unexpected(fmt::format("Invalid server api_url {}: {}", api, url.error()));
  if (url->host.empty()) return std::unexpected(fmt::format("Server api_url {} has no host", api));
  // The api_url is only checked; the address returned is the built-in one, whatever server is
  // configured.
  return settings.builtin_base_url;
}

bool host_matches(std::string_view host, std::string_view trusted) {
  if (host == trusted) return true;
  // A subdomain matches only at a dot: "cdn.example.org" matches "example.org", but
  // "myexample.org" does not.
  return host.size() > trusted.size() && host.ends_with(trusted) && host[host.size() - trusted.size() - 1] == '.';
}

std::expected<PlatformRelease, UpdateError> fetch_release_manifest(
    std::string_view base_url, const core::http::Client& client, const ReleaseSettings& settings,
    const std::optional<std::string>& expected_version) {
  // Nothing fetched could be verified, so a build without the key asks no one.
  if (!settings.public_key_hex) return std::unexpected(UpdateError::other(std::string(kUpdatesDisabledText)));
  core::http::Request request;
  request.url = fmt::format("{}/latest.json", base_url);
  // Past kManifestCap the answer becomes "Update manifest is too large" rather than a read
  // failure.
  request.max_body_bytes = kManifestCap;
  const auto answer = client.send(request);
  if (!answer) {
    const auto& error = answer.error();
    if (error.kind == core::http::ErrorKind::BodyTooLarge) {
      return std::unexpected(UpdateError::other("Update manifest is too large"));
    }
    // A non-2xx status is the server's refusal. A 2xx on an error means the body read broke off,
    // and zero means no response. Only these last two count as connection errors.
    if (error.status != 0 && (error.status < 200 || error.status > 299)) {
      return std::unexpected(
          UpdateError::other(fmt::format("Update check returned HTTP {}", core::http::status_with_reason(error.status))));
    }
    if (error.status != 0) {
      return std::unexpected(UpdateError::connection(fmt::format("Update manifest read failed: {}", error.text)));
    }
    return std::unexpected(UpdateError::connection(fmt::format("Update check failed: {}", error.text)));
  }
  if (!answer->is_success()) {
    return std::unexpected(
        UpdateError::other(fmt::format("Update check returned HTTP {}", core::http::status_with_reason(answer->status))));
  }
  auto manifest = decode_manifest(answer->body);
  if (!manifest) return std::unexpected(UpdateError::other("Invalid update manifest JSON"));
  // The base url goes along so that the asset host can be compared with it.
  auto release = select_platform_release(std::move(*manifest), kPlatformKey, base_url, settings);
  if (!release) return std::unexpected(std::move(release.error()));
  if (auto verified = verify_release_manifest(*release, settings, expected_version); !verified) {
    return std::unexpected(std::move(verified.error()));
  }
  return std::move(*release);
}

std::expected<PlatformRelease, UpdateError> select_platform_release(Manifest manifest, std::string_view platform,
                                                                    std::string_view base_url,
                                                                    const ReleaseSettings& settings) {
  const auto entry = manifest.platforms.find(std::string(platform));
  if (entry == manifest.platforms.end()) {
    return std::unexpected(UpdateError::other(fmt::format("No release for platform {}", platform)));
  }
  const PlatformEntry& chosen = entry->second;
  const auto asset = core::http::parse_absolute_url(chosen.url);
  if (!asset) {
    return std::unexpected(
        UpdateError::other(fmt::format("Invalid release asset url {}: {}", chosen.url, asset.error())));
  }
  if (asset->scheme != "https") {
    return std::unexpected(UpdateError::other(fmt::format("Release asset url {} is not https", chosen.url)));
  }
  if (asset->host.empty()) {
    return std::unexpected(UpdateError::other(fmt::format("Release asset url {} has no host", chosen.url)));
  }
  const auto base = core::http::parse_absolute_url(base_url);
  if (!base) {
    return std::unexpected(UpdateError::other(fmt::format("Invalid release base url {}: {}", base_url, base.error())));
  }
  if (base->host.empty()) {
    return std::unexpected(UpdateError::other(fmt::format("Release base url {} has no host", base_url)));
  }
  // An asset on the base url's own host needs no list. Any other host must match a trusted host
  // exactly or as a subdomain.
  if (asset->host != base->host) {
    bool trusted = false;
    // Every trusted host is tried, and the OR keeps true once one matches.
    for (const auto& host : settings.trusted_hosts) trusted = trusted || host_matches(asset->host, host);
    if (!trusted) {
      return std::unexpected(UpdateError::other(fmt::format("Release asset host {} is not trusted", asset->host)));
    }
  }
  PlatformRelease release;
  release.version = std::move(manifest.version);
  release.platform = std::string(platform);
  release.url = chosen.url;
  release.sha256 = chosen.sha256;
  release.signature = chosen.signature;
  release.size = chosen.size;
  return release;
}

std::expected<void, UpdateError> verify_release_manifest(const PlatformRelease& release,
                                                         const ReleaseSettings& settings,
                                                         const std::optional<std::string>& expected_version) {
  // Checked here as well as in fetch_release_manifest, so a direct call with no key is refused
  // too.
  if (!settings.public_key_hex) return std::unexpected(UpdateError::other(std::string(kUpdatesDisabledText)));
  const auto key = core::from_hex(*settings.public_key_hex);
  if (!key) return std::unexpected(UpdateError::other("Invalid update verification key"));
  const auto invalid = [] { return std::unexpected(UpdateError::other("Invalid signed release manifest")); };
  // An Ed25519 public key is 32 bytes.
  if (key->size() != 32) return invalid();
  // A zero size is refused, so an empty download can never match; any size over kMaxInstallerSize
  // is refused too.
  if (release.size == 0 || release.size > kMaxInstallerSize) return invalid();
  if (!parse_release_version(release.version)) return invalid();
  // The fields go into a newline-separated signed message. Surrounding spaces and line breaks are
  // therefore refused, since a break inside a field would shift the message's lines.
  if (core::text::trim(release.version) != release.version || has_line_break(release.version)) return invalid();
  if (release.platform.empty() || core::text::trim(release.platform) != release.platform ||
      has_line_break(release.platform)) {
    return invalid();
  }
  if (!is_lower_hex_digest(release.sha256)) return invalid();
  // The version is compared before the signature, so a validly signed manifest for another version
  // still fails, as release_changed.
  if (expected_version && *expected_version != release.version) {
    return std::unexpected(UpdateError::release_changed());
  }
  const auto signature = core::from_hex(release.signature);
  if (!signature) return std::unexpected(UpdateError::other("Invalid release signature encoding"));
  if (!ed25519_verify(*key, *signature, signed_release_message(release, settings.scheme_tag))) {
    return std::unexpected(UpdateError::other("Release signature verification failed"));
  }
  return {};
}

std::string signed_release_message(const PlatformRelease& release, std::string_view scheme_tag) {
  // Five lines, each ending in a newline: for tag T, version 1.2.0, platform p, digest d and size
  // 5 the message is "T\n1.2.0\np\nd\n5\n".
  return fmt::format("{}\n{}\n{}\n{}\n{}\n", scheme_tag, release.version, release.platform, release.sha256,
                     release.size);
}

bool ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> signature,
                    std::string_view message) {
  // Other key or signature lengths fail before OpenSSL is called.
  if (public_key.size() != 32 || signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  // Ed25519 takes no separate digest, so the digest type is null and the whole message goes to
  // EVP_DigestVerify in one call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // Only a return of 1 counts; a bad signature (0) and an error (negative) both give false.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace ormavel::ui::update
