/*
 * Reads the machine id from the first existing file in a list, checks that it is 32 hex digits,
 * and returns it in lowercase with dashes in 8-4-4-4-12 form. Also reads the host name from the
 * system.
 */
#include "ormavel/platform/machine_identity.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <system_error>

#include "ormavel/platform/files.h"

namespace ormavel::platform {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

char lower(char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::expected<std::string, core::IoError> read_machine_guid_from(std::span<const std::filesystem::path> files) {
  for (const auto& file : files) {
    std::error_code ec;
    // A file that is missing, or whose existence cannot be checked, is skipped and the next one is
    // tried.
    if (!std::filesystem::exists(file, ec)) continue;
    auto content = read_file(file);
    if (!content) return std::unexpected(core::IoError::other(core::path_error_text(file, content.error())));
    const std::string_view digits = trimmed(*content);
    bool valid = digits.size() == 32;
    for (char c : digits) valid = valid && is_hex_digit(c);
    // Surrounding whitespace, such as the trailing newline, is trimmed first. Anything other than
    // exactly 32 hex digits ends the search instead of falling back to a later file.
    if (!valid) return std::unexpected(core::IoError::other(core::path_error_text(file, "not a machine id")));
    std::string guid;
    for (std::size_t i = 0; i < digits.size(); ++i) {
      // Dashes before digits 8, 12, 16 and 20 give the GUID grouping, 36 characters in all.
      if (i == 8 || i == 12 || i == 16 || i == 20) guid += '-';
      guid += lower(digits[i]);
    }
    return guid;
  }
  // Reached when no listed file exists, including when the list is empty.
  return std::unexpected(core::IoError::from_os(ENOENT));
}

std::expected<std::string, core::IoError> read_machine_guid() {
  static const std::array<std::filesystem::path, 2> kFiles = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
  return read_machine_guid_from(kFiles);
}

std::expected<std::string, int> computer_host_name() {
  std::array<char, HOST_NAME_MAX + 1> name{};
  if (::gethostname(name.data(), name.size()) != 0) return std::unexpected(errno);
  // A truncated name may come back without a terminator, so the extra last byte forces one.
  name.back() = '\0';
  return std::string(name.data());
}

}  // namespace ormavel::platform
