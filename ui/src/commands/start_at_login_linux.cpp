/*
 * Implements the XDG autostart registration. The constructor fixes the program path and the entry
 * path once. enable writes the desktop entry and disable removes it. is_enabled checks that the
 * entry exists and holds the Exec line this program would write.
 */
#include "commands/start_at_login.h"

#include <cstdlib>
#include <system_error>

#include "ormavel/platform/file_info.h"
#include "ormavel/platform/files.h"

namespace ormavel::ui {
namespace {

namespace fs = std::filesystem;

// An entry larger than this reads as off instead of being read.
constexpr std::size_t kEntryCap = 64 * 1024;

fs::path default_config_home() {
  // The base directory specification ignores a relative XDG_CONFIG_HOME.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') return fs::path(xdg);
  // With HOME unset, the result is the relative path ".config".
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr ? home : "") / ".config";
}

fs::path own_program() {
  std::error_code ec;
  // An unreadable link gives an empty path, which enable later rejects.
  auto path = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : path;
}

std::string describe(const fs::path& path, const platform::IoError& error) {
  return path.string() + ": " + error.message();
}

std::string entry_text(const fs::path& program) {
  return "[Desktop Entry]\nType=Application\nName=Ormavel\nExec=" + desktop_exec_value(program.string()) +
         "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

}  // namespace

// "/opt/x$y" quotes to "/opt/x\$y" in double quotes; the string pass then doubles the backslash.
// "50%" becomes "50%%".
std::string desktop_exec_value(std::string_view program) {
  std::string quoted = "\"";
  for (const char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    if (c == '%') quoted.push_back('%');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  // String-level escapes apply on top of the argument quoting.
  std::string value;
  for (const char c : quoted) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      default: value.push_back(c);
    }
  }
  return value;
}

SystemStartAtLogin::SystemStartAtLogin(fs::path program, std::optional<fs::path> config_home)
    : program_(program.empty() ? own_program() : std::move(program)),
      entry_(config_home.value_or(default_config_home()) / "autostart" / "ormavel-ui.desktop") {}

std::expected<bool, std::string> SystemStartAtLogin::is_enabled() {
  auto info = platform::target_info(entry_);
  // A missing or unreadable entry counts as off, not as an error.
  if (!info) return false;
  if (info->type != platform::FileInfo::Type::File || info->size > kEntryCap) return false;
  auto text = platform::read_file(entry_);
  if (!text) return std::unexpected(describe(entry_, text.error()));
  const std::string line = "\nExec=" + desktop_exec_value(program_.string()) + "\n";
  // The leading "\n" lets an Exec line that is the text's first line match. The trailing "\n"
  // keeps a longer path with the same prefix from matching.
  return ("\n" + *text).find(line) != std::string::npos;
}

std::expected<void, std::string> SystemStartAtLogin::enable() {
  if (program_.empty() || !program_.is_absolute()) {
    return std::unexpected(std::string("the program's own path is unknown"));
  }
  const fs::path folder = entry_.parent_path();
  if (auto made = platform::create_private_dirs(folder); !made) return std::unexpected(describe(folder, made.error()));
  if (auto written = platform::write_file_atomically(entry_, entry_text(program_)); !written) {
    return std::unexpected(describe(entry_, written.error()));
  }
  return {};
}

std::expected<void, std::string> SystemStartAtLogin::disable() {
  auto removed = platform::remove_file(entry_);
  // An entry that is already gone counts as removed, so disable may be repeated.
  if (!removed && removed.error().os_error != ENOENT) return std::unexpected(describe(entry_, removed.error()));
  return {};
}

}  // namespace ormavel::ui
