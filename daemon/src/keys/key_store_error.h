// The error of all work with the service's key store. `Unreachable` is a
// failure to connect or a time-out; everything else is `Failed`. Both carry
// a text meant for logs and for the user, which never holds a key.
#pragma once

#include <cstdint>
#include <string>

namespace ormavel::daemon::keys {

struct KeyStoreError {
  enum class Kind : std::uint8_t { Unreachable = 0, Failed = 1 };
  Kind kind = Kind::Failed;
  std::string text;
  const std::string& message() const { return text; }
};

}  // namespace ormavel::daemon::keys
