// The box is a dialog program (zenity, else xmessage) started only when a
// display is there to show it; the text travels as one argument, never through a shell.
#include "ormavel/platform/message_box.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace ormavel::platform {
namespace {

// An empty value counts as unset, so DISPLAY= alone starts no dialog.
bool variable_set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// Searches the PATH folders in order for an executable that is not a directory. Empty entries are
// skipped rather than taken as the current folder, and with no PATH nothing is found.
std::optional<std::string> find_on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest = path;
  while (true) {
    std::size_t colon = rest.find(':');
    std::string_view folder = rest.substr(0, colon);
    if (!folder.empty()) {
      std::string candidate = std::string(folder) + "/" + std::string(program);
      if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate)) return candidate;
    }
    // The last folder has no colon after it; once it is checked, the search ends.
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

std::optional<std::vector<std::string>> dialog_command(std::string_view title, std::string_view text) {
  if (auto zenity = find_on_path("zenity")) {
    // --no-markup makes characters such as < and & in the text show as they are.
    return std::vector<std::string>{*zenity, "--error", "--no-markup", "--title", std::string(title),
                                    "--text", std::string(text)};
  }
  if (auto xmessage = find_on_path("xmessage")) {
    return std::vector<std::string>{*xmessage, "-center", "-buttons", "OK", "-title", std::string(title),
                                    std::string(text)};
  }
  return std::nullopt;
}

void run_and_wait(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  // posix_spawn takes non-const argv pointers; the strings stay unchanged and live in command for
  // the whole call.
  for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // The caller may keep its stop signals blocked for sigwait; the dialog must not inherit that.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], nullptr, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  // If the program cannot be started, no box is shown; the text is already on stderr.
  if (rc != 0) return;
  int status = 0;
  // Waits until the dialog closes, retrying only when a signal interrupts the wait.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

void show_error_message_box(std::string_view title, std::string_view text) {
  std::fprintf(stderr, "%.*s\n%.*s\n", static_cast<int>(title.size()), title.data(), static_cast<int>(text.size()),
               text.data());
  std::fflush(stderr);
  // Without an X or Wayland display there is nowhere to show a box, so the stderr copy is all that
  // remains.
  if (!variable_set("DISPLAY") && !variable_set("WAYLAND_DISPLAY")) return;
  if (auto command = dialog_command(title, text)) run_and_wait(*command);
}

}  // namespace ormavel::platform
