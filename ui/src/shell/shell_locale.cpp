/*
 * Picks and keeps the shell language. At start, detect_ui_language reads the environment through
 * system_ui_language, then lets choose_ui_language override that with the saved `shell-locale`
 * file, logging any unusable folder or file and keeping the system choice. At run time
 * ShellLocale::apply_shell_locale checks the code and writes it to the same file. Only when the
 * language really changes does it switch the process-wide language and rebuild the tray.
 */
#include "shell/shell_locale.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "ormavel/core/config/loading.h"
#include "ormavel/core/encoding.h"
#include "ormavel/core/io_error.h"
#include "ormavel/core/text/trim.h"
#include "shell/texts.h"
#include "shell/ui_log.h"

namespace ormavel::ui {
namespace {

// Shared wording for a rejected code, used both when the saved file holds an unknown value and
// when the command receives one.
std::string unsupported(std::string_view value) {
  return fmt::format("Unsupported locale '{}': expected one of sk, cs, en", value);
}

// Keeps the part before the first of "_", ".", "@" or "-": "sk_SK.UTF-8" gives "sk" and Slovak,
// while "en_GB" gives "en" and none, which the caller turns into English.
std::optional<ShellLanguage> language_of_locale_name(std::string_view name) {
  std::string_view language = name.substr(0, name.find_first_of("_.@-"));
  if (language == "sk") return ShellLanguage::slovak;
  if (language == "cs") return ShellLanguage::czech;
  return std::nullopt;
}

// Reads a small file whole; errno-style failures as IoError. None when missing.
std::expected<std::optional<std::string>, core::IoError> read_small_file(const std::filesystem::path& path) {
  // ENOENT and ENOTDIR both mean there is no file, because the directory or a path component is
  // absent; callers treat this as the normal first start.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>{};
    return std::unexpected(core::IoError::last());
  }
  std::string text;
  char buffer[256];
  // The file holds two bytes; anything past 4 KiB is not a language code anyway.
  while (text.size() < 4096) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      // Interrupted reads are retried rather than reported.
      if (errno == EINTR) continue;
      // errno is captured before close can overwrite it.
      auto error = core::IoError::last();
      ::close(fd);
      return std::unexpected(error);
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return std::optional<std::string>{std::move(text)};
}

std::expected<void, core::IoError> write_whole_file(const std::filesystem::path& path, std::string_view text) {
  // O_TRUNC drops older, longer content, so the file ends up holding exactly `text`.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(core::IoError::last());
  std::size_t done = 0;
  // write may accept fewer bytes than asked, so the loop resumes from `done` until every byte is
  // written.
  while (done < text.size()) {
    ssize_t put = ::write(fd, text.data() + done, text.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      auto error = core::IoError::last();
      ::close(fd);
      return std::unexpected(error);
    }
    done += static_cast<std::size_t>(put);
  }
  // A failing close is reported too, since some write errors first show up there.
  if (::close(fd) != 0) return std::unexpected(core::IoError::last());
  return {};
}

}  // namespace

ShellLanguage system_ui_language(const EnvLookup& env) {
  // The first variable that is set and not empty decides, even when it names an unknown language:
  // with LC_ALL "en_US" and LANG "sk_SK", the result is English and LANG is never read.
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::optional<std::string> value = env(name);
    if (!value || value->empty()) continue;
    std::string_view first = *value;
    // LANGUAGE may list several entries separated by ":"; only the first counts, so "cs:sk" gives
    // Czech and ":sk" gives English.
    first = first.substr(0, first.find(':'));
    return language_of_locale_name(first).value_or(ShellLanguage::english);
  }
  return ShellLanguage::english;
}

std::optional<ShellLanguage> parse_language_code(std::string_view code) {
  if (code == "sk") return ShellLanguage::slovak;
  if (code == "cs") return ShellLanguage::czech;
  if (code == "en") return ShellLanguage::english;
  return std::nullopt;
}

// Checks run in order: folder, readable file, presence, UTF-8, known code. Every failure except a
// missing file is logged and yields `system`.
ShellLanguage choose_ui_language(const std::expected<std::filesystem::path, std::string>& config_dir,
                                 ShellLanguage system, const std::function<void(std::string)>& log) {
  if (!config_dir) {
    log(fmt::format("Shell locale directory unavailable: {}", config_dir.error()));
    return system;
  }
  const std::filesystem::path file = *config_dir / kShellLocaleFileName;
  auto content = read_small_file(file);
  if (!content) {
    log(fmt::format("Shell locale file unusable: {}: {}", file.string(), content.error().message()));
    return system;
  }
  if (!content->has_value()) return system;
  const std::string& text = **content;
  if (!core::is_valid_utf8(text)) {
    log(fmt::format("Shell locale file unusable: {}: stream did not contain valid UTF-8", file.string()));
    return system;
  }
  // Surrounding whitespace is dropped, so a hand-written "sk\n" still parses.
  std::string_view trimmed = core::text::trim(text);
  if (auto language = parse_language_code(trimmed)) return *language;
  log(fmt::format("Shell locale file unusable: {}: {}", file.string(), unsupported(trimmed)));
  return system;
}

std::expected<std::filesystem::path, std::string> shell_config_dir() {
  auto dir = core::config::config_dir();
  if (!dir) return std::unexpected(dir.error().message());
  return *dir;
}

ShellLanguage detect_ui_language() {
  EnvLookup env = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  ShellLanguage language =
      choose_ui_language(shell_config_dir(), system_ui_language(env), [](std::string line) { write_ui_log(line); });
  // Stores the choice as the process-wide language that later calls to current_shell_language
  // return.
  set_current_shell_language(language);
  return language;
}

std::expected<void, std::string> ShellLocale::apply_shell_locale(std::string_view locale) {
  // The code is validated before any disk work, so an unknown value leaves the saved file
  // untouched.
  std::optional<ShellLanguage> language = parse_language_code(locale);
  if (!language) return std::unexpected(unsupported(locale));
  auto dir = config_dir_();
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  // Creates the directory on a first change; a directory that already exists is not an error.
  std::filesystem::create_directories(*dir, ec);
  if (ec) return std::unexpected(core::path_error_text(*dir, core::IoError::from_os(ec.value())));
  const std::filesystem::path file = *dir / kShellLocaleFileName;
  // The canonical code from language_code is written, not the caller's text.
  if (auto written = write_whole_file(file, language_code(*language)); !written) {
    return std::unexpected(core::path_error_text(file, written.error()));
  }
  // If the language is the same as now, the file has still been rewritten but the tray is left
  // alone. The comparison uses language_index, so two values that map to the same column count as
  // equal.
  if (language_index(*language) == language_index(current_shell_language())) return {};
  // The process-wide language switches before the tray rebuild, so a failed rebuild returns its
  // error with the file and the language already changed.
  set_current_shell_language(*language);
  return rebuild_tray_for_language(tray_(), tray_state_(), *language);
}

}  // namespace ormavel::ui
