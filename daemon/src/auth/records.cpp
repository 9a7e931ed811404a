/*
 * Parses the browser callback's query into its four optional fields, refusing a query that names
 * any of them twice.
 */
#include "auth/records.h"

#include <array>
#include <utility>

#include "api/router.h"

namespace ormavel::daemon::auth {

std::expected<AuthCallbackParams, std::string> AuthCallbackParams::parse(std::string_view query) {
  AuthCallbackParams out;
  const std::array<std::pair<std::string_view, std::optional<std::string>*>, 4> names = {{
      {"access_token", &out.access_token},
      {"refresh_token", &out.refresh_token},
      {"device_id", &out.device_id},
      {"error", &out.error},
  }};
  // A second value for a known name stops parsing, e.g. "error=a&error=b" gives "duplicate field
  // `error`".
  for (auto& [key, value] : api::decode_query(query)) {
    for (const auto& [name, slot] : names) {
      if (key != name) continue;
      if (slot->has_value()) return std::unexpected("duplicate field `" + std::string(name) + "`");
      *slot = std::move(value);
    }
  }
  return out;
}

}  // namespace ormavel::daemon::auth
