/*
 * Builds an owner-only access list for the current process's user and applies it to files and
 * folders, by path or by handle. build reads the user's SID from the process token and fills a
 * one-entry ACL in the object's own buffer. It then points a protected security descriptor and
 * SECURITY_ATTRIBUTES at that buffer, so the object must stay alive and in place while they are
 * used. apply writes the same ACL as a protected DACL.
 */
#include "owner_only_windows.h"

#include <aclapi.h>

namespace ormavel::platform {
namespace {

// The TokenUser information of the current process (its SID points into the buffer).
std::expected<std::vector<std::byte>, core::IoError> current_token_user() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return std::unexpected(core::IoError::last());
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<std::byte> buffer(size);
  const bool read = size > 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  // The error is taken before CloseHandle, which could change the last error.
  const core::IoError error = core::IoError::last();
  ::CloseHandle(token);
  if (!read) return std::unexpected(error);
  return buffer;
}

}  // namespace

std::expected<std::unique_ptr<OwnerOnlyAccess>, core::IoError> OwnerOnlyAccess::build(Target target) {
  auto user = current_token_user();
  if (!user) return std::unexpected(user.error());
  // The SID points into user's buffer, which lives until this function returns; the ACE below
  // stores its own copy of it.
  PSID sid = reinterpret_cast<TOKEN_USER*>(user->data())->User.Sid;

  std::unique_ptr<OwnerOnlyAccess> access(new OwnerOnlyAccess);
  // ACCESS_ALLOWED_ACE already counts the first DWORD of the SID in SidStart, so that DWORD is
  // taken off before the full SID length is added.
  const DWORD size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(sid);
  access->acl_.resize(size);
  PACL acl = access->acl();
  if (!::InitializeAcl(acl, size, ACL_REVISION)) return std::unexpected(core::IoError::last());
  const bool added = target == Target::Folder
                         ? ::AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                                                   FILE_ALL_ACCESS, sid)
                         : ::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid);
  if (!added) return std::unexpected(core::IoError::last());

  SECURITY_DESCRIPTOR* descriptor = &access->descriptor_;
  if (!::InitializeSecurityDescriptor(descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(descriptor, TRUE, acl, FALSE) ||
      !::SetSecurityDescriptorControl(descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return std::unexpected(core::IoError::last());
  }
  access->attributes_ = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  return access;
}

std::expected<void, core::IoError> OwnerOnlyAccess::apply(const std::filesystem::path& path) const {
  constexpr SECURITY_INFORMATION kWhat = DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
  const DWORD rc = ::SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT, kWhat, nullptr,
                                           nullptr, acl(), nullptr);
  if (rc != ERROR_SUCCESS) return std::unexpected(core::IoError::from_os(static_cast<int>(rc)));
  return {};
}

std::expected<void, core::IoError> OwnerOnlyAccess::apply(HANDLE handle) const {
  constexpr SECURITY_INFORMATION kWhat = DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
  const DWORD rc = ::SetSecurityInfo(handle, SE_FILE_OBJECT, kWhat, nullptr, nullptr, acl(), nullptr);
  if (rc != ERROR_SUCCESS) return std::unexpected(core::IoError::from_os(static_cast<int>(rc)));
  return {};
}

}  // namespace ormavel::platform
