// Stand-in URL parser until the Windows one is built: every URL is refused.
#include "ormavel/core/http/url.h"

namespace ormavel::core::http {

std::expected<Url, std::string> parse_absolute_url(std::string_view) {
  return std::unexpected(std::string("no URL parser in this build"));
}

}  // namespace ormavel::core::http
