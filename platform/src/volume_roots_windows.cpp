#include "ormavel/platform/volume_roots.h"

#include "ormavel/platform/file_info.h"

namespace ormavel::platform {

std::vector<std::string> volume_roots() {
  std::vector<std::string> roots;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    std::string root{letter, ':', '\\'};
    if (target_info(std::filesystem::path(root))) roots.push_back(std::move(root));
  }
  return roots;
}

std::vector<std::string> volume_roots_from_mountinfo(std::string_view) { return {}; }

}  // namespace ormavel::platform
