/*
 * Formats an Error as text: a non-empty path prefixes the message as "path: text", and a known
 * position appends its line and column.
 */
#include "ormavel/core/json/error.h"

#include <fmt/format.h>

namespace ormavel::core::json {

std::string Error::message_without_position() const {
  return path.empty() ? text : fmt::format("{}: {}", path, text);
}

std::string Error::message() const {
  std::string out = message_without_position();
  if (has_position()) out += fmt::format(" at line {} column {}", line, column);
  return out;
}

}  // namespace ormavel::core::json
