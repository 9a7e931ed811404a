#include "shell/daemon_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "test_dir.h"

namespace ormavel::ui {
namespace {

// A stand-in daemon: writes its pid, then waits on its standard input, which
// stays open while the handle is held.
std::filesystem::path write_script(const TestDir& dir, std::string_view body) {
  auto path = dir / "ormavel-daemon";
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(DaemonProcess, StartAndStopKillsAndReaps) {
  TestDir dir;
  auto script = write_script(dir, "echo noise; echo noise >&2; read line; echo \"read: $line\" > \"$0.out\"");
  DaemonProcess process;
  ASSERT_TRUE(process.start(script));
  auto pid = process.pid();
  ASSERT_TRUE(pid);
  EXPECT_TRUE(alive(*pid));
  process.stop();
  EXPECT_FALSE(process.pid());
  // Reaped, so the pid no longer names even a zombie; the script never saw its input end.
  EXPECT_FALSE(alive(*pid));
  EXPECT_FALSE(std::filesystem::exists(dir / "ormavel-daemon.out"));
  process.stop();
}

TEST(DaemonProcess, ADaemonThatEndedByItselfIsOnlyReaped) {
  TestDir dir;
  auto script = write_script(dir, "exit 3");
  DaemonProcess process;
  ASSERT_TRUE(process.start(script));
  auto pid = *process.pid();
  // The exited child stays a zombie until stop(), so its pid cannot be reused meanwhile.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  process.stop();
  EXPECT_NE(::waitpid(pid, nullptr, WNOHANG), pid);
}

TEST(DaemonProcess, MissingExecutableIsTheSystemsText) {
  TestDir dir;
  DaemonProcess process;
  auto started = process.start(dir / "ormavel-daemon");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(process.pid());
}

TEST(DaemonProcess, CompanionSitsBesideTheProgram) {
  auto path = companion_executable_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(path->filename(), "ormavel-daemon");
  EXPECT_EQ(path->parent_path(), std::filesystem::read_symlink("/proc/self/exe").parent_path());
}

}  // namespace
}  // namespace ormavel::ui
