// Ids placed into a daemon route: one path segment, percent-encoded, so that no id
// can add, remove or climb segments or begin a query.
#pragma once

#include <string>
#include <string_view>

namespace ormavel::ui {

// Every byte but A-Z, a-z, 0-9 and "-._~" becomes %XX (upper-case hex).
std::string encode_path_segment(std::string_view id);

}  // namespace ormavel::ui
