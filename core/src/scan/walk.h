// The scan with an observer of the walk, for tests of its resource bounds.
#pragma once

#include <functional>

#include "ormavel/core/scan/scan.h"

namespace ormavel::core::scan {

// `directory_opened` runs right after each directory the walk opens.
std::expected<std::vector<ScanEntry>, ScanError> scan_roots_observed(
    const Exclusions& exclusions, const std::vector<std::filesystem::path>& roots,
    const std::function<void()>& directory_opened, ScanSkips* skips = nullptr);

}  // namespace ormavel::core::scan
