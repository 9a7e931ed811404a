// Text placed inside an HTML page. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace ormavel::core::text {

// "&", "<", ">", '"' and "'" as their entities.
std::string escape_html(std::string_view text);

}  // namespace ormavel::core::text
