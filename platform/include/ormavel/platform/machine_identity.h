// Who this computer is to the operating system: its machine GUID and its host
// name. Linux: the GUID is /etc/machine-id (else /var/lib/dbus/machine-id),
// its 32 hexadecimal digits written as a lower-case 8-4-4-4-12 GUID; the host
// name comes from gethostname. Windows: the registry value MachineGuid (64-bit
// view) as stored, and GetComputerNameExW(ComputerNamePhysicalDnsHostname).
// Stateless; safe from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "ormavel/core/io_error.h"

namespace ormavel::platform {

// The machine GUID, or why it cannot be read.
std::expected<std::string, core::IoError> read_machine_guid();

#ifndef _WIN32
// As read_machine_guid, from the first of `files` that exists. A file whose
// content (blanks around it ignored) is not 32 hexadecimal digits is an error.
std::expected<std::string, core::IoError> read_machine_guid_from(std::span<const std::filesystem::path> files);
#endif

// The computer's host name, or the operating system's error code.
std::expected<std::string, int> computer_host_name();

}  // namespace ormavel::platform
