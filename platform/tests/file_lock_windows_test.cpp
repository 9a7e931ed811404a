/*
 * Checks on Windows that a lock held by another process is refused with Kind::Held and is freed
 * when that process is terminated. The parent test starts this same test program again, filtered
 * to HeldByChildProcess. It passes the lock path and the name of a manual-reset event through
 * environment variables, set just before CreateProcessW and cleared right after, so that only the
 * child inherits them. Without those variables the child test skips itself, so an ordinary run of
 * the suite leaves it inert.
 */
#include "ormavel/platform/file_lock.h"

#include <windows.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "ormavel/core/random.h"
#include "ormavel/core/wide_text.h"
#include "test_dir.h"

namespace ormavel::platform {
namespace {

constexpr const char* kChildLockPath = "ORMAVEL_TEST_LOCK_PATH";
constexpr const char* kChildEvent = "ORMAVEL_TEST_LOCK_EVENT";

// Runs only as the child of the test below: takes the lock, says so, and holds it until killed.
TEST(FileLock, HeldByChildProcess) {
  const char* path = std::getenv(kChildLockPath);
  const char* event = std::getenv(kChildEvent);
  if (path == nullptr || event == nullptr) GTEST_SKIP() << "the child half of ReleasedWhenTheHoldingProcessIsKilled";
  auto lock = FileLock::try_lock_exclusive(std::filesystem::path(core::utf16_from_utf8(path)));
  ASSERT_TRUE(lock);
  HANDLE locked = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, core::utf16_from_utf8(event).c_str());
  ASSERT_NE(locked, nullptr);
  ::SetEvent(locked);
  ::Sleep(INFINITE);
}

TEST(FileLock, ReleasedWhenTheHoldingProcessIsKilled) {
  TestDir dir;
  const auto path = dir / "run.lock";
  // A fresh UUID in the event name keeps overlapping runs from sharing one event.
  const std::string event_name = "Local\\ormavel-test-lock-" + core::uuid_v4();
  HANDLE locked = ::CreateEventW(nullptr, TRUE, FALSE, core::utf16_from_utf8(event_name).c_str());
  ASSERT_NE(locked, nullptr);
  ::SetEnvironmentVariableW(core::utf16_from_utf8(kChildLockPath).c_str(), path.c_str());
  ::SetEnvironmentVariableW(core::utf16_from_utf8(kChildEvent).c_str(), core::utf16_from_utf8(event_name).c_str());
  wchar_t self[MAX_PATH];
  ASSERT_GT(::GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  std::wstring command = L"\"" + std::wstring(self) + L"\" --gtest_filter=FileLock.HeldByChildProcess";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  const bool started =
      ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child);
  ::SetEnvironmentVariableW(core::utf16_from_utf8(kChildLockPath).c_str(), nullptr);
  ::SetEnvironmentVariableW(core::utf16_from_utf8(kChildEvent).c_str(), nullptr);
  ASSERT_TRUE(started);
  // The child either takes the lock or ends (a failed assertion); a minute bounds a hung start.
  HANDLE waits[] = {locked, child.hProcess};
  // WAIT_OBJECT_0 means the event fired. WAIT_OBJECT_0 + 1 means the child exited first, and a
  // timeout means neither happened; both of these fail the assertion.
  const DWORD woke = ::WaitForMultipleObjects(2, waits, FALSE, 60'000);
  ASSERT_EQ(woke, WAIT_OBJECT_0) << "the child did not take the lock";

  auto refused = FileLock::try_lock_exclusive(path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, FileLockError::Kind::Held);
  ::TerminateProcess(child.hProcess, 9);
  // Waiting for the terminated process to end before the retry makes sure its lock is already
  // gone.
  ASSERT_EQ(::WaitForSingleObject(child.hProcess, 60'000), WAIT_OBJECT_0);
  ::CloseHandle(child.hThread);
  ::CloseHandle(child.hProcess);
  ::CloseHandle(locked);
  EXPECT_TRUE(FileLock::try_lock_exclusive(path));
}

}  // namespace
}  // namespace ormavel::platform
