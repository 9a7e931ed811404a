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

// A symbolic link at `link` to `target`; false where none can be made (Windows
// without developer mode or the right to make links). Wine's own links are not
// seen by its file calls, so there the host's ln makes it, and the link is
// awaited through a change notification on its folder.
inline bool plant_link(const std::filesystem::path& link, const std::filesystem::path& target) {
  if (!running_under_wine()) {
    DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    if (std::filesystem::is_directory(target)) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
    return ::CreateSymbolicLinkW(link.c_str(), target.c_str(), flags) != 0;
  }
  using UnixName = char*(CDECL*)(LPCWSTR);
  const auto unix_name = reinterpret_cast<UnixName>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (unix_name == nullptr) return false;
  auto host_path = [&](const std::filesystem::path& path) {
    char* name = unix_name(path.c_str());
    if (name == nullptr) return std::wstring();
    std::wstring out(name, name + std::char_traits<char>::length(name));
    ::HeapFree(::GetProcessHeap(), 0, name);
    return out;
  };
  const std::wstring from = host_path(target);
  const std::wstring at = host_path(link);
  if (from.empty() || at.empty()) return false;
  HANDLE change = ::FindFirstChangeNotificationW(link.parent_path().c_str(), FALSE,
                                                 FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME);
  if (change == INVALID_HANDLE_VALUE) return false;
  std::wstring command = L"Z:\\bin\\ln -s -- \"" + from + L"\" \"" + at + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  bool started = ::CreateProcessW(L"Z:\\bin\\ln", command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                  &startup, &process) != 0;
  // A host program gives no handle to wait on; its link shows up in the folder.
  bool planted = false;
  for (int round = 0; started && round < 100 && !planted; ++round) {
    planted = ::GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES;
    if (!planted && (::WaitForSingleObject(change, 10'000) != WAIT_OBJECT_0 || !::FindNextChangeNotification(change))) {
      break;
    }
  }
  if (process.hProcess != nullptr) ::CloseHandle(process.hProcess);
  if (process.hThread != nullptr) ::CloseHandle(process.hThread);
  ::FindCloseChangeNotification(change);
  return planted || ::GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES;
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
