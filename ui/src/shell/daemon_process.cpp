/*
 * Starts and stops the companion daemon as a child process. start forks and execs the path with
 * standard input from a pipe whose write end it keeps. It learns of a failed exec through a
 * close-on-exec pipe and stores pid, pidfd and that write end as the one Child under the mutex.
 * stop takes the Child out, then kills and reaps it through its pidfd.
 */
#include "shell/daemon_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/pidfd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ormavel/core/io_error.h"

namespace ormavel::ui {

std::expected<std::filesystem::path, std::string> companion_executable_path() {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(core::IoError::from_os(ec.value()).message());
  std::filesystem::path folder = self.parent_path();
  // For /a/deps/ormavel-ui the result is /a/ormavel-daemon; otherwise it is the program's own
  // folder.
  if (folder.filename() == "deps") folder = folder.parent_path();
  return folder / kCompanionName;
}

DaemonProcess::~DaemonProcess() {
  std::lock_guard guard(lock_);
  if (child_) drop(*child_);
}

void DaemonProcess::drop(Child& child) {
  // Neither close signals or waits for the child; only the handle goes.
  if (child.pidfd >= 0) ::close(child.pidfd);
  if (child.input >= 0) ::close(child.input);
  child = Child{};
}

std::expected<void, std::string> DaemonProcess::start(const std::filesystem::path& executable) {
  const std::string path = executable.string();
  int input[2], report[2];
  // Both pipes are close-on-exec. A successful exec closes the report pipe's write end, so the
  // parent reads end of file; a failed exec writes its errno there instead.
  if (::pipe2(input, O_CLOEXEC) != 0) return std::unexpected(core::IoError::last().message());
  if (::pipe2(report, O_CLOEXEC) != 0) {
    auto error = core::IoError::last();
    ::close(input[0]);
    ::close(input[1]);
    return std::unexpected(error.message());
  }
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const pid_t parent = ::getpid();
  sigset_t all, previous;
  sigfillset(&all);
  // Signals stay blocked across fork so no handler of ours runs in the child before exec.
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t pid = ::fork();
  if (pid == 0) {
    // Child: async-signal-safe calls only.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent-death signal is armed only after fork, so a parent that already exited in between
    // is caught by comparing the recorded pid.
    if (::getppid() != parent) ::_exit(127);
    for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
    ::dup2(input[0], 0);
    if (null >= 0) {
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
    ::execv(path.c_str(), argv);
    int error = errno;
    [[maybe_unused]] ssize_t ignored = ::write(report[1], &error, sizeof error);
    ::_exit(127);
  }
  // Saved before pthread_sigmask and the closes below can overwrite errno.
  int fork_error = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(input[0]);
  ::close(report[1]);
  if (null >= 0) ::close(null);
  if (pid < 0) {
    ::close(input[1]);
    ::close(report[0]);
    return std::unexpected(core::IoError::from_os(fork_error).message());
  }
  int exec_error = 0;
  ssize_t got;
  do {
    // Returns 0 once the child has exec'd, or the errno it wrote after a failed exec.
    got = ::read(report[0], &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  // The failed child has exited, so it is reaped here.
  if (got == sizeof exec_error) {
    ::close(input[1]);
    ::waitpid(pid, nullptr, 0);
    return std::unexpected(core::IoError::from_os(exec_error).message());
  }
  // A failed pidfd_open leaves -1; stop then drops the handle without a kill.
  int pidfd = ::pidfd_open(pid, 0);
  std::lock_guard guard(lock_);
  if (child_) drop(*child_);
  child_ = Child{pid, pidfd, input[1]};
  return {};
}

void DaemonProcess::stop() {
  std::optional<Child> child;
  {
    std::lock_guard guard(lock_);
    child.swap(child_);
    if (!child) return;
    // A pidfd names this process only, even after its pid was reaped and reused.
    if (child->pidfd >= 0 && ::pidfd_send_signal(child->pidfd, SIGKILL, nullptr, 0) == 0) {
      siginfo_t info{};
      while (::waitid(P_PIDFD, static_cast<id_t>(child->pidfd), &info, WEXITED) != 0 && errno == EINTR) {
      }
    }
    drop(*child);
  }
}

std::optional<pid_t> DaemonProcess::pid() {
  std::lock_guard guard(lock_);
  if (!child_) return std::nullopt;
  return child_->pid;
}

}  // namespace ormavel::ui
