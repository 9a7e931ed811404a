// Helpers of the tests that reach the secure store.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>

// Whether a session bus is there to carry the Secret Service (scripts/test
// starts a private one with a keyring).
inline bool secret_service_available() { return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr; }

// `piece` `count` times: values and names at the store's size limits.
inline std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}
