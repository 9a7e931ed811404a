// Helpers of the tests of the Windows backends.
#pragma once

#include <windows.h>
#include <aclapi.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// Whether the program runs under Wine rather than on Windows: a behaviour that
// Wine lacks is skipped there by name, and tested on Windows.
inline bool running_under_wine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

inline constexpr const char* kWineKeepsNoAccessLists =
    "Wine gap: Wine keeps no access list on a file or folder; reading one back gives its default (SYSTEM, the "
    "user, Everyone reading) whatever was set";

// The SID of the user of this process's token, as bytes.
inline std::vector<std::byte> current_user_sid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<std::byte> info(size);
  const bool ok = ::GetTokenInformation(token, TokenUser, info.data(), size, &size);
  ::CloseHandle(token);
  if (!ok) return {};
  PSID sid = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
  const auto* bytes = static_cast<const std::byte*>(sid);
  return {bytes, bytes + ::GetLengthSid(sid)};
}

// The access list of a file or folder as read back from the file system.
struct AccessList {
  DWORD error = 0;  // of GetNamedSecurityInfoW
  bool is_protected = false;
  struct Entry {
    BYTE type;
    BYTE flags;
    ACCESS_MASK mask;
    std::vector<std::byte> sid;
  };
  std::vector<Entry> entries;
};

inline AccessList access_list_of(const std::filesystem::path& path) {
  AccessList list;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  list.error = ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                       &dacl, nullptr, &descriptor);
  if (list.error != ERROR_SUCCESS) return list;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(descriptor, &control, &revision);
  list.is_protected = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) break;
    const auto* header = static_cast<ACE_HEADER*>(ace);
    AccessList::Entry entry{header->AceType, header->AceFlags, 0, {}};
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_DENIED_ACE_TYPE) {
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      entry.mask = allowed->Mask;
      const auto* sid = reinterpret_cast<const std::byte*>(&allowed->SidStart);
      entry.sid.assign(sid, sid + ::GetLengthSid(reinterpret_cast<PSID>(&allowed->SidStart)));
    }
    list.entries.push_back(std::move(entry));
  }
  ::LocalFree(descriptor);
  return list;
}

// One protected allow entry with every file right for the current user; a
// folder's entry passes to what is created in it.
inline void expect_owner_only(const std::filesystem::path& path, bool folder) {
  const AccessList list = access_list_of(path);
  ASSERT_EQ(list.error, 0u) << path;
  EXPECT_TRUE(list.is_protected) << path;
  ASSERT_EQ(list.entries.size(), 1u) << path;
  const AccessList::Entry& entry = list.entries[0];
  EXPECT_EQ(entry.type, ACCESS_ALLOWED_ACE_TYPE) << path;
  EXPECT_EQ(entry.mask, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS)) << path;
  EXPECT_EQ(entry.flags, folder ? OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE : 0) << path;
  EXPECT_EQ(entry.sid, current_user_sid()) << path;
}
