// The desktop program's log `ormavel-ui.log` in the working directory: one
// timestamped line per call, the file opened and closed each time. Safe from
// any thread without a lock (one append write per line); never fails towards
// the caller (a line that cannot be written is lost).
#pragma once

#include <string_view>

namespace ormavel::ui {

inline constexpr std::string_view kUiLogFileName = "ormavel-ui.log";

void write_ui_log(std::string_view message);

}  // namespace ormavel::ui
