// The companion daemon: started once beside this program, never watched or
// restarted, killed when the user quits. Linux form: fork/exec with standard
// input a pipe held open and output to /dev/null; the child dies with this
// process (parent-death signal), and the kill goes through a pidfd so a pid
// reused after the daemon ended by itself is never hit. Thread-safe; start
// from the main thread (the parent-death signal follows the starting thread).
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace ormavel::ui {

inline constexpr std::string_view kCompanionName = "ormavel-daemon";

// "ormavel-daemon" beside this program's executable (beside its parent folder
// when the executable sits in "deps"); the error is the system's text.
std::expected<std::filesystem::path, std::string> companion_executable_path();

class DaemonProcess {
 public:
  DaemonProcess() = default;
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;
  ~DaemonProcess();  // drops the handle; the process keeps running

  // Starts `executable` without arguments, environment and folder inherited,
  // and keeps its handle (dropping any earlier one without a kill). The error
  // is the system's text of the failed start.
  std::expected<void, std::string> start(const std::filesystem::path& executable);

  // Takes the handle out and kills the process through it, then reaps it.
  // Nothing when there is no handle; failures are ignored.
  void stop();

  // The running child's pid, for tests and the log.
  std::optional<pid_t> pid();

 private:
  struct Child {
    pid_t pid = -1;
    int pidfd = -1;
    int input = -1;  // write end of the daemon's standard input
  };
  static void drop(Child& child);

  std::mutex lock_;
  std::optional<Child> child_;
};

}  // namespace ormavel::ui
