/*
 * The Linux side of the installer hand-over. It creates an exclusive executable file for the
 * download, checks its size and SHA-256 against the signed release as it reads, and starts it with
 * posix_spawn without waiting for it.
 */
#include "update/installer_file.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/core.h>

#include "ormavel/core/crypto/digest.h"
#include "ormavel/core/encoding.h"
#include "update/updater.h"

// The process environment, handed unchanged to the spawned installer.
extern char** environ;

namespace ormavel::ui::update {
namespace {

constexpr std::size_t kCheckBuffer = 65'536;

std::string os_text(int code) { return core::IoError::from_os(code).message(); }

}  // namespace

std::expected<platform::File, core::IoError> create_installer_file(const std::filesystem::path& path) {
  // O_EXCL fails when the name exists and O_NOFOLLOW when it is a symbolic link, so no existing
  // file is ever written into.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return std::unexpected(core::IoError::last());
  // The umask may have taken the owner's execute bit.
  if (::fchmod(fd, 0700) != 0) {
    // The descriptor is closed and the new file unlinked before the saved error is returned, so a
    // failed call leaves no file behind.
    const auto error = core::IoError::last();
    ::close(fd);
    ::unlink(path.c_str());
    return std::unexpected(error);
  }
  return platform::File(fd);
}

std::expected<void, std::string> verify_installer(const PlatformRelease& release, const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("Read installer failed: {}", os_text(errno)));
  platform::File file(fd);
  std::vector<std::uint8_t> buffer(kCheckBuffer);
  core::crypto::Sha256 digest;
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // A read cut short by a signal is retried.
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("Read installer failed: {}", os_text(errno)));
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // Stops as soon as the running total passes the signed size, without reading or hashing the
    // rest.
    if (total > release.size) return std::unexpected(std::string("Installer size exceeds signed release size"));
    digest.update(std::span(buffer.data(), static_cast<std::size_t>(n)));
  }
  // A file shorter than the signed size fails here even if every byte read was right.
  if (total != release.size || core::to_hex(digest.finish()) != release.sha256) {
    return std::unexpected(std::string("Installer does not match authenticated release hash and size"));
  }
  return {};
}

std::expected<void, std::string> launch_installer(const std::filesystem::path& path) {
  const std::string program = path.string();
  std::array<char*, 4> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("/S"),
                               const_cast<char*>("/R"), nullptr};
  pid_t pid = 0;
  // posix_spawn returns its error number rather than setting errno, so rc goes to os_text. The
  // child is not waited for; only a failure to start is reported.
  const int rc = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return std::unexpected(fmt::format("Failed to launch installer: {}", os_text(rc)));
  return {};
}

}  // namespace ormavel::ui::update
