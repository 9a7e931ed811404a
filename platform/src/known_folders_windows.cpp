#include "ormavel/platform/known_folders.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

namespace ormavel::platform {

std::optional<std::filesystem::path> roaming_app_data_dir() {
  wchar_t* folder = nullptr;
  const HRESULT result = ::SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &folder);
  std::optional<std::filesystem::path> path;
  if (SUCCEEDED(result) && folder != nullptr && folder[0] != L'\0') path = std::filesystem::path(folder);
  // The buffer is the caller's to free whether or not the call succeeded.
  ::CoTaskMemFree(folder);
  return path;
}

}  // namespace ormavel::platform
