// What both HTTP client backends share beyond the public header.
#pragma once

#include <expected>
#include <string_view>

#include "ormavel/core/http/client.h"

namespace ormavel::core::http::detail {

// The method and every header checked before anything is sent.
std::expected<void, Error> check_request(const Request& request);
// One "Name: value" line of an answer's header block added to `headers`; other lines are ignored.
void add_header_line(Headers& headers, std::string_view line);
// True for the empty line that ends a header block (CR, LF and blanks only).
bool is_blank_line(std::string_view line);

}  // namespace ormavel::core::http::detail
