// The scan of a whole disk on Linux: special files and the kernel's pseudo
// file systems are left alone.
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "ormavel/core/scan/exclusions.h"
#include "ormavel/core/scan/scan.h"
#include "test_dir.h"

namespace ormavel::core::scan {
namespace {

namespace fs = std::filesystem;

// The relative paths of the scan of `root`; `skips` receives what it left out.
std::set<std::string> scanned(const fs::path& root, ScanSkips* skips = nullptr) {
  auto entries = scan_roots(compile_exclusions({}), {root}, skips);
  EXPECT_TRUE(entries) << (entries ? "" : entries.error().message());
  std::set<std::string> out;
  if (entries) {
    for (const auto& e : *entries) out.insert(e.relative_path);
  }
  return out;
}

// A FIFO and a socket beside a file: only the file is listed, so nothing
// ever opens the other two (a FIFO's open would block the run for ever).
TEST(ScanSpecialFiles, FifoAndSocketAreLeftOut) {
  TestDir dir;
  const fs::path tree = dir / "Tree";
  fs::create_directories(tree);
  std::ofstream(tree / "file.txt") << "text";
  ASSERT_EQ(::mkfifo((tree / "pipe").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (tree / "sock").string();
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  socket_path.copy(address.sun_path, socket_path.size());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ScanSkips skips;
  EXPECT_EQ(scanned(tree, &skips), (std::set<std::string>{"Tree", "Tree/file.txt"}));
  EXPECT_EQ(skips, (ScanSkips{2, 0}));
  // As roots of their own they are left out and counted the same way.
  EXPECT_TRUE(scanned(tree / "pipe", &skips).empty());
  EXPECT_EQ(skips, (ScanSkips{1, 0}));
  ::close(sock);
}

TEST(ScanSpecialFiles, RootOnAPseudoFileSystemIsLeftOut) {
  for (const char* root : {"/proc/self", "/sys/kernel"}) {
    if (!fs::exists(root)) continue;
    ScanSkips skips;
    EXPECT_TRUE(scanned(root, &skips).empty()) << root;
    EXPECT_EQ(skips, (ScanSkips{0, 1})) << root;
  }
}

// /proc bound into the tree, in a mount namespace of a child process of its
// own: the walk leaves out the folder it is mounted on, and all below it.
TEST(ScanSpecialFiles, ProcBoundIntoTheTreeIsNotWalked) {
  TestDir dir;
  const fs::path tree = dir / "Tree";
  fs::create_directories(tree / "proc");
  std::ofstream(tree / "file.txt") << "text";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(77);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    if (::mount("/proc", (tree / "proc").c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) ::_exit(77);
    ScanSkips skips;
    auto entries = scan_roots(compile_exclusions({}), {tree}, &skips);
    if (!entries) ::_exit(2);
    std::set<std::string> paths;
    for (const auto& e : *entries) paths.insert(e.relative_path);
    ::_exit(paths == std::set<std::string>{"Tree", "Tree/file.txt"} && skips == ScanSkips{0, 1} ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace on this machine";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the scan went into the bound /proc, failed or did not count it";
}

}  // namespace
}  // namespace ormavel::core::scan
