// Helpers of the tests that reach the secure store.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>

#ifdef _WIN32
#include "windows_testing.h"
#endif

// Whether a session bus is there to carry the Secret Service (scripts/test
// starts a private one with a keyring).
inline bool secret_service_available() { return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr; }

// Wine keeps each generic credential under a registry key named by its target,
// and key names stop short of 250 characters: longer targets are Windows-only.
inline bool credential_targets_are_short() {
#ifdef _WIN32
  return running_under_wine();
#else
  return false;
#endif
}
inline constexpr const char* kWineShortTargets =
    "Wine gap: Wine's Credential Manager stores a credential under a registry key named by its target, and key "
    "names end before 250 characters, so a 32767-character target cannot be written";

// `piece` `count` times: values and names at the store's size limits.
inline std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}
