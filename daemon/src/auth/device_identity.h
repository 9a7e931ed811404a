// How this computer describes itself at a device sign-in: its name, the
// platform word, the client version and the hardware fingerprint. The
// fingerprint is derived from the machine GUID and cached in the data
// directory's "hardware_fingerprint", which serves (or receives a random
// value) when the GUID cannot be read. Called only under auth_sync_lock, so
// the cache has one writer.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "ormavel/core/config/config.h"
#include "ormavel/core/io_error.h"

namespace ormavel::daemon::auth {

inline constexpr std::string_view kPlatformWord = "windows";
inline constexpr std::string_view kClientVersion = "0.1.2";
inline constexpr std::string_view kUnknownDevice = "Unknown Device";
inline constexpr std::string_view kFingerprintFile = "hardware_fingerprint";

// The operating system's answers; the platform's by default.
struct MachineIdentity {
  std::function<std::expected<std::string, core::IoError>()> machine_guid;
  std::function<std::expected<std::string, int>()> host_name;

  static MachineIdentity system();
};

// 64 lower-case hex digits: SHA-256 of the fixed prefix, "|" and the GUID
// with blanks around it removed (its letter case kept).
std::string fingerprint_of_guid(std::string_view guid);

// Never fails: the GUID's fingerprint (written to the cache), else the cached
// text, else a fresh random 32-digit value (written to the cache). Without a
// data directory nothing is read or written.
std::string compute_hardware_fingerprint(const core::config::Config& config, const MachineIdentity& identity);

// The host name, or "Unknown Device" when it cannot be read.
std::string device_name(const MachineIdentity& identity);

}  // namespace ormavel::daemon::auth
