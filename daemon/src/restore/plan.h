// The restore plan: the files to restore and the folders to create, each with
// its place in the restore point and its destination inside the target.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace ormavel::daemon::restore {

struct PlannedFile {
  std::string file_id;
  std::string server_path;  // the listing path, e.g. "/Documents/report.txt"
  std::filesystem::path destination;  // absolute, inside the target, passed the path rules
  std::uint64_t size = 0;             // the listed size
};

struct PlannedDirectory {
  std::filesystem::path destination;
  std::string server_path;
};

struct RestorePlan {
  std::vector<PlannedFile> files;
  std::vector<PlannedDirectory> directories;
};

}  // namespace ormavel::daemon::restore
