// The roots of this computer's volumes, for choosing folders. Any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ormavel::platform {

// Windows: the drive roots "A:\" to "Z:\" whose metadata can be read, in letter order.
// Linux: the mount points of file systems on block devices (source under /dev/, no
// pseudo file system) that are directories, "/" first, each once. Never fails.
std::vector<std::string> volume_roots();

// The Linux rule over the text of a mountinfo table (/proc/self/mountinfo).
std::vector<std::string> volume_roots_from_mountinfo(std::string_view mountinfo);

}  // namespace ormavel::platform
