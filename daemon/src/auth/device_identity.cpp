/*
 * Works out how this computer identifies itself at sign-in, asking the operating system only
 * through the injected MachineIdentity functions. compute_hardware_fingerprint prefers a SHA-256
 * over the machine GUID, then the text cached in the data directory, then a fresh random value. It
 * writes the first and the last back to the cache, so a later call that cannot read the GUID
 * repeats the same value. device_name falls back to a fixed word when the host name cannot be
 * read.
 */
#include "auth/device_identity.h"

#include <algorithm>

#include "ormavel/core/crypto/digest.h"
#include "ormavel/core/encoding.h"
#include "ormavel/core/log_seam.h"
#include "ormavel/core/random.h"
#include "ormavel/platform/files.h"
#include "ormavel/platform/machine_identity.h"
#include "store/layout.h"

namespace ormavel::daemon::auth {

namespace {

constexpr std::string_view kAuthLogTarget = "ormavel_daemon::api::handlers::auth";
constexpr std::string_view kFingerprintPrefix = "brekons-quadsmith-x7w4";

// The six ASCII whitespace characters, tested one by one rather than through the locale.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// A version-4 UUID with its four dashes removed: 36 characters become 32 hex digits.
std::string random_fingerprint() {
  std::string id = core::uuid_v4();
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  return id;
}

// Written whole and renamed into place, private to the user.
std::expected<void, core::IoError> write_cache(const std::filesystem::path& path, std::string_view text) {
  (void)platform::create_private_dirs(path.parent_path());
  // The result of creating the directory is discarded; only this write's result reaches the
  // caller.
  return platform::write_file_atomically(path, text);
}

}  // namespace

MachineIdentity MachineIdentity::system() {
  return MachineIdentity{platform::read_machine_guid, platform::computer_host_name};
}

std::string fingerprint_of_guid(std::string_view guid) {
  std::string data(kFingerprintPrefix);
  data += '|';
  data += trimmed(guid);
  return core::crypto::sha256_hex(std::string_view(data));
}

std::string compute_hardware_fingerprint(const core::config::Config& config, const MachineIdentity& identity) {
  // Without a data directory the cache stays empty, and every read and write below is skipped.
  std::optional<std::filesystem::path> cache;
  if (auto dir = store::data_dir_path(config)) cache = *dir / kFingerprintFile;

  if (auto guid = identity.machine_guid()) {
    // A readable GUID always wins over the cache, and the cache is rewritten each time, so it
    // holds the fingerprint of the latest GUID.
    std::string fingerprint = fingerprint_of_guid(*guid);
    if (cache) {
      // A failed write is only logged at Debug; the fingerprint is still returned.
      if (auto written = write_cache(*cache, fingerprint); !written) {
        core::log_line(core::LogLevel::Debug, kAuthLogTarget,
                       "Failed to persist hardware fingerprint cache: " + written.error().message());
      }
    }
    return fingerprint;
  }

  core::log_line(core::LogLevel::Warn, kAuthLogTarget, "OS machine-id unavailable; falling back to cached fingerprint");
  if (cache) {
    if (auto text = platform::read_file(*cache); text && core::is_valid_utf8(*text)) {
      // Blanks around the cached text are dropped. Text that is not valid UTF-8, or is empty after
      // trimming, counts as no cache.
      const std::string_view kept = trimmed(*text);
      if (!kept.empty()) return std::string(kept);
    }
  }
  // Last resort: this value stays the same across runs only if the cache write below succeeds.
  std::string fingerprint = random_fingerprint();
  if (cache) {
    if (auto written = write_cache(*cache, fingerprint); !written) {
      core::log_line(core::LogLevel::Warn, kAuthLogTarget,
                     "Failed to persist hardware fingerprint: " + written.error().message());
    }
  }
  return fingerprint;
}

std::string device_name(const MachineIdentity& identity) {
  auto name = identity.host_name();
  return name ? std::move(*name) : std::string(kUnknownDevice);
}

}  // namespace ormavel::daemon::auth
