// The facilities of the user's desktop session: known folders and the message box.
#include <windows.h>

#include <thread>

#include <gtest/gtest.h>

#include "ormavel/core/random.h"
#include "ormavel/core/wide_text.h"
#include "ormavel/platform/known_folders.h"
#include "ormavel/platform/message_box.h"

namespace ormavel::platform {
namespace {

// The folder must equal APPDATA exactly; a trailing separator would fail both the filename and the
// parent_path checks.
TEST(KnownFolders, RoamingAppDataIsTheUsersRoamingFolder) {
  auto folder = roaming_app_data_dir();
  ASSERT_TRUE(folder);
  wchar_t appdata[MAX_PATH] = {};
  // GetEnvironmentVariableW returns 0 when APPDATA is unset, which stops the test.
  ASSERT_GT(::GetEnvironmentVariableW(L"APPDATA", appdata, MAX_PATH), 0u);
  EXPECT_EQ(*folder, std::filesystem::path(appdata));
  EXPECT_EQ(folder->filename(), "Roaming");
  EXPECT_TRUE(std::filesystem::is_directory(*folder));
  EXPECT_EQ((*folder / "Ormavel").parent_path(), *folder);
}

TEST(ErrorBox, ShowsTitleAndTextAndReturnsOnceClosed) {
  // A unique title lets FindWindowW pick out this box and no other window.
  const std::string title = "Ormavel test " + core::uuid_v4();
  // The text includes non-ASCII UTF-8 to check the conversion into the box and back.
  const std::string text = "Der Dienst konnte nicht starten: \xc3\xa9\xe6\x97\xa5";
  std::thread shower([&] { show_error_message_box(title, text); });
  // The box appears on the other thread; a bounded search waits for it.
  HWND box = nullptr;
  // Up to 1000 tries 10 ms apart, about 10 seconds in all.
  for (int attempt = 0; attempt < 1000 && box == nullptr; ++attempt) {
    box = ::FindWindowW(L"#32770", core::utf16_from_utf8(title).c_str());
    if (box == nullptr) ::Sleep(10);
  }
  if (box == nullptr) {
    // Detached because the box is never closed, and destroying a joinable thread would terminate
    // the process.
    shower.detach();
    FAIL() << "no box appeared";
  }
  wchar_t shown[256] = {};
  ::GetDlgItemTextW(box, 0xFFFF, shown, 256);
  EXPECT_EQ(core::utf8_from_utf16(shown).value_or(""), text);
  EXPECT_NE(::GetDlgItem(box, IDOK), nullptr);
  EXPECT_EQ(::GetDlgItem(box, IDCANCEL), nullptr) << "a single OK button";
  ::PostMessageW(box, WM_COMMAND, IDOK, 0);
  shower.join();
}

}  // namespace
}  // namespace ormavel::platform
