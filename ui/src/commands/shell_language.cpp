/*
 * Holds the shell language in one relaxed atomic byte, so any thread may read or set it without a
 * lock.
 */
#include "commands/shell_language.h"

#include <atomic>

namespace ormavel::ui {
namespace {
std::atomic<std::uint8_t> language_byte{static_cast<std::uint8_t>(ShellLanguage::english)};
}

ShellLanguage current_shell_language() noexcept {
  const std::uint8_t value = language_byte.load(std::memory_order_relaxed);
  // A byte above 2 reads as english.
  return value <= 2 ? static_cast<ShellLanguage>(value) : ShellLanguage::english;
}

void set_current_shell_language(ShellLanguage language) noexcept {
  language_byte.store(static_cast<std::uint8_t>(language), std::memory_order_relaxed);
}

}  // namespace ormavel::ui
