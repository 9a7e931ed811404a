// The owner-only access list of this system's private files and folders: a
// protected DACL holding one entry, full access for the user of the current
// process's token. Windows only.
#pragma once

#include <windows.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <vector>

#include "ormavel/core/io_error.h"

namespace ormavel::platform {

class OwnerOnlyAccess {
 public:
  // A folder's entry passes to the files and folders created in it; a file's has no inheritance.
  enum class Target { File, Folder };

  [[nodiscard]] static std::expected<std::unique_ptr<OwnerOnlyAccess>, core::IoError> build(Target target);
  OwnerOnlyAccess(const OwnerOnlyAccess&) = delete;
  OwnerOnlyAccess& operator=(const OwnerOnlyAccess&) = delete;

  // For CreateFileW and CreateDirectoryW: the list as a protected DACL, the handle not inherited.
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

  // Replaces the DACL of what stands at `path`, or of an open handle; owner and group stay.
  [[nodiscard]] std::expected<void, core::IoError> apply(const std::filesystem::path& path) const;
  [[nodiscard]] std::expected<void, core::IoError> apply(HANDLE handle) const;

 private:
  OwnerOnlyAccess() = default;
  PACL acl() const { return reinterpret_cast<PACL>(const_cast<std::byte*>(acl_.data())); }

  std::vector<std::byte> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

// The sharing that lets other programs read, write, rename and delete a file while it is open.
inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace ormavel::platform
