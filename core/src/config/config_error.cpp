/*
 * Turns a ConfigError into one line of text: its kind picks a fixed prefix, and the I/O error's
 * message or the stored detail follows where that kind carries one.
 */
#include <fmt/format.h>

#include "ormavel/core/config/config.h"

namespace ormavel::core::config {

std::string ConfigError::message() const {
  switch (kind_) {
    case Kind::Read: return fmt::format("Failed to read config file: {}", io_.message());
    case Kind::Parse: return fmt::format("Failed to parse config file: {}", detail_);
    case Kind::Serialize: return fmt::format("Failed to serialize config: {}", detail_);
    case Kind::ConfigDirNotFound: return "Config directory not found";
    case Kind::DataDirNotFound: return "Data directory not found";
    case Kind::InvalidBackup: return fmt::format("Invalid backup configuration: {}", detail_);
    case Kind::InvalidServer: return fmt::format("Invalid server configuration: {}", detail_);
  }
  // Reached only when kind_ holds a value outside the listed kinds, and the message is then empty.
  return {};
}

}  // namespace ormavel::core::config
