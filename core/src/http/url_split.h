// The pieces of an absolute URL that the Windows transport needs beside `Url`,
// so that the host it connects to is the one the transport check saw.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "ormavel/core/http/url.h"

namespace ormavel::core::http {

struct SplitUrl {
  Url url;
  std::string raw_path;  // as written, "/" for the root
  std::string query;     // with its "?", empty when there is none
};

// The parser behind `parse_absolute_url`; the fragment is dropped.
[[nodiscard]] std::expected<SplitUrl, std::string> split_absolute_url(std::string_view text);

// RFC 3986's removal of "." and ".." segments.
std::string without_dot_segments(std::string_view path);

}  // namespace ormavel::core::http
