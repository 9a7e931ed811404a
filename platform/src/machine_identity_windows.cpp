/*
 * Reads the Windows machine GUID from the registry and the DNS host name, both returned as UTF-8.
 * Each first asks for the size it needs, then fills a buffer of that size.
 */
#include "ormavel/platform/machine_identity.h"

#include <windows.h>

#include <string>

#include "ormavel/core/wide_text.h"

namespace ormavel::platform {

std::expected<std::string, core::IoError> read_machine_guid() {
  // The 64-bit view whatever this program's bitness: a 32-bit view has no such value.
  constexpr DWORD kFlags = RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY;
  const wchar_t* key = L"SOFTWARE\\Microsoft\\Cryptography";
  DWORD size = 0;
  LSTATUS rc = ::RegGetValueW(HKEY_LOCAL_MACHINE, key, L"MachineGuid", kFlags, nullptr, nullptr, &size);
  if (rc != ERROR_SUCCESS) return std::unexpected(core::IoError::from_os(static_cast<int>(rc)));
  // size is in bytes and counts the terminating null; the second call may lower it.
  std::wstring value(size / sizeof(wchar_t), L'\0');
  rc = ::RegGetValueW(HKEY_LOCAL_MACHINE, key, L"MachineGuid", kFlags, nullptr, value.data(), &size);
  if (rc != ERROR_SUCCESS) return std::unexpected(core::IoError::from_os(static_cast<int>(rc)));
  value.resize(size / sizeof(wchar_t));
  while (!value.empty() && value.back() == L'\0') value.pop_back();
  auto guid = core::utf8_from_utf16(value);
  if (!guid || guid->empty()) return std::unexpected(core::IoError::other("MachineGuid: not a machine id"));
  return *guid;
}

std::expected<std::string, int> computer_host_name() {
  DWORD size = 0;
  ::GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  // The first call fails by design and reports the needed length in characters, counting the
  // terminating null; zero means it could not tell.
  if (size == 0) return std::unexpected(static_cast<int>(::GetLastError()));
  std::wstring name(size, L'\0');
  if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &size)) {
    return std::unexpected(static_cast<int>(::GetLastError()));
  }
  // On success size is the length without the null, so the string is cut down to the name.
  name.resize(size);
  auto text = core::utf8_from_utf16(name);
  if (!text) return std::unexpected(static_cast<int>(ERROR_INVALID_DATA));
  return *text;
}

}  // namespace ormavel::platform
