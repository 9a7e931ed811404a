// The secure store on Credential Manager: generic credentials, the secret as
// UTF-16 little-endian code units without a terminating zero.
#include <windows.h>
#include <wincred.h>

#include <cstring>

#include <fmt/format.h>

#include "ormavel/core/wide_text.h"
#include "ormavel/platform/secure_store.h"

namespace ormavel::platform {
namespace {

constexpr std::string_view kNotText = "Password cannot be UTF-8 encoded";

// Maps a Credential Manager error code to a message: the four named codes get fixed texts, and any
// other code is shown by its decimal value.
std::string failure_text(DWORD code) {
  switch (code) {
    case ERROR_NO_SUCH_LOGON_SESSION:
      return "Couldn't access platform secure storage: Windows ERROR_NO_SUCH_LOGON_SESSION";
    case ERROR_INVALID_PARAMETER: return "Platform secure storage failure: Windows ERROR_INVALID_PARAMETER";
    case ERROR_INVALID_FLAGS: return "Platform secure storage failure: Windows ERROR_INVALID_FLAGS";
    case ERROR_BAD_USERNAME: return "Platform secure storage failure: Windows ERROR_BAD_USERNAME";
    default: return fmt::format("Platform secure storage failure: Windows error code {}", code);
  }
}

// Implements the SecureStore hooks as generic credentials keyed by target name; each hook converts
// its UTF-8 inputs to UTF-16 and reports Windows failures through failure_text.
class CredentialManagerStore final : public SecureStore {
 protected:
  std::expected<void, Failure> write_credential(const Credential& credential, std::string_view secret) override {
    std::wstring target = core::utf16_from_utf8(credential.target);
    std::wstring user = core::utf16_from_utf8(credential.user);
    std::wstring comment = core::utf16_from_utf8(credential.comment);
    std::wstring alias;
    std::wstring blob = core::utf16_from_utf8(secret);
    CREDENTIALW record{};
    record.Type = CRED_TYPE_GENERIC;
    record.TargetName = target.data();
    record.Comment = comment.data();
    // The size is in bytes, two per UTF-16 code unit, so a five-character ASCII secret stores 10
    // bytes; an empty secret stores no blob at all.
    record.CredentialBlobSize = static_cast<DWORD>(blob.size() * sizeof(wchar_t));
    record.CredentialBlob = blob.empty() ? nullptr : reinterpret_cast<BYTE*>(blob.data());
    // Enterprise persistence keeps the credential past the logon session and lets it roam with the
    // user's profile.
    record.Persist = CRED_PERSIST_ENTERPRISE;
    record.TargetAlias = alias.data();
    record.UserName = user.data();
    const bool written = ::CredWriteW(&record, 0);
    // Read right after the call, before the zeroing below, so the code is the one CredWriteW left.
    const DWORD code = ::GetLastError();
    // The UTF-16 copy of the secret is wiped on both outcomes; the caller's UTF-8 text is not
    // touched here.
    SecureZeroMemory(blob.data(), blob.size() * sizeof(wchar_t));
    if (!written) return std::unexpected(failure_text(code));
    return {};
  }

  std::expected<std::optional<std::string>, Failure> read_credential(std::string_view target) override {
    const std::wstring name = core::utf16_from_utf8(target);
    CREDENTIALW* record = nullptr;
    if (!::CredReadW(name.c_str(), CRED_TYPE_GENERIC, 0, &record)) {
      const DWORD code = ::GetLastError();
      // A missing credential is an empty result, not a failure.
      if (code == ERROR_NOT_FOUND) return std::nullopt;
      return std::unexpected(failure_text(code));
    }
    std::optional<std::string> text;
    // An odd byte count cannot be whole UTF-16 units, so text stays empty and the read fails with
    // kNotText, just as when the conversion yields nothing.
    if (record->CredentialBlobSize % 2 == 0) {
      std::wstring units(record->CredentialBlobSize / 2, L'\0');
      // Skipped for zero bytes, where the blob pointer may be null.
      if (!units.empty()) std::memcpy(units.data(), record->CredentialBlob, record->CredentialBlobSize);
      text = core::utf8_from_utf16(units);
      // The temporary copy is wiped before the record is freed; the UTF-8 text handed back to the
      // caller stays in memory.
      SecureZeroMemory(units.data(), units.size() * sizeof(wchar_t));
    }
    ::CredFree(record);
    if (!text) return std::unexpected(Failure(kNotText));
    return text;
  }

  std::expected<void, Failure> delete_credential(std::string_view target) override {
    const std::wstring name = core::utf16_from_utf8(target);
    if (!::CredDeleteW(name.c_str(), CRED_TYPE_GENERIC, 0)) {
      const DWORD code = ::GetLastError();
      // Deleting a credential that does not exist counts as success, so repeated deletes all
      // succeed.
      if (code == ERROR_NOT_FOUND) return {};
      return std::unexpected(failure_text(code));
    }
    return {};
  }
};

}  // namespace

// Each call returns a new, independent store object.
std::unique_ptr<SecureStore> open_secure_store() { return std::make_unique<CredentialManagerStore>(); }

}  // namespace ormavel::platform
