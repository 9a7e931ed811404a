/*
 * Checks how `TrayUiState` and the free functions `update_tray_status` and
 * `rebuild_tray_for_language` drive a tray. The fakes append every call as a string to one shared
 * `Calls` log, so each test compares the exact order of calls. A status change draws the image,
 * then the tooltip, then the status entry's text, and the same state again does nothing. A failed
 * step leaves the shown state as it was, so the next call repeats all three steps. A language
 * rebuild builds a menu for the shown state, installs it and resets the tooltip, and later status
 * text goes to the new menu's entry.
 */
#include "shell/tray_ui_state.h"

#include <gtest/gtest.h>

#include <vector>

namespace ormavel::ui {
namespace {

// Shared by reference among all fakes; `fail_tooltip` makes `FakeTray::set_tooltip` refuse before
// it logs anything.
struct Calls {
  std::vector<std::string> log;
  bool fail_tooltip = false;
};

class FakeEntry : public TrayStatusEntry {
 public:
  // The name prefixes each status line so the log tells the fixture's entry ("first") from the one
  // inside a rebuilt menu ("new").
  FakeEntry(Calls& calls, std::string name) : calls_(calls), name_(std::move(name)) {}
  std::expected<void, std::string> set_text(std::string_view text) override {
    calls_.log.push_back(name_ + " status: " + std::string(text));
    return {};
  }

 private:
  Calls& calls_;
  std::string name_;
};

class FakeMenu : public TrayMenu {
 public:
  explicit FakeMenu(std::shared_ptr<TrayStatusEntry> entry) : entry_(std::move(entry)) {}
  std::shared_ptr<TrayStatusEntry> status_entry() override { return entry_; }

 private:
  std::shared_ptr<TrayStatusEntry> entry_;
};

class FakeTray : public TrayPort {
 public:
  explicit FakeTray(Calls& calls) : calls_(calls) {}
  // Logs the localized state text and returns a new menu whose entry is named "new", which is how
  // the last test sees that later updates switch entries.
  std::expected<std::shared_ptr<TrayMenu>, std::string> build_menu(ShellLanguage language, TrayState state) override {
    calls_.log.push_back("menu: " + std::string(tray_state_text(language, state)));
    return std::make_shared<FakeMenu>(std::make_shared<FakeEntry>(calls_, "new"));
  }
  std::expected<void, std::string> set_menu(std::shared_ptr<TrayMenu>) override {
    calls_.log.push_back("set menu");
    return {};
  }
  std::expected<void, std::string> set_image(const Raster& image) override {
    // Only the byte count of the raster is logged; the first test expects 4096 bytes from
    // `product_icon()`.
    calls_.log.push_back("image " + std::to_string(image.rgba.size()));
    return {};
  }
  std::expected<void, std::string> set_tooltip(std::string_view text) override {
    // Returns before logging, so a refused tooltip leaves no tooltip line in the log.
    if (calls_.fail_tooltip) return std::unexpected(std::string("tooltip refused"));
    calls_.log.push_back("tooltip: " + std::string(text));
    return {};
  }

 private:
  Calls& calls_;
};

class TrayUiStateTest : public ::testing::Test {
 protected:
  // The shell language is process-wide state; resetting it on both sides keeps the test that
  // switches to Slovak from leaking into others.
  void SetUp() override { set_current_shell_language(ShellLanguage::english); }
  void TearDown() override { set_current_shell_language(ShellLanguage::english); }
  Calls calls;
  FakeTray tray{calls};
  // Starts with the product icon and the "first" entry, which receives status text until a rebuild
  // replaces it.
  TrayUiState state{product_icon(), std::make_shared<FakeEntry>(calls, "first")};
};

TEST_F(TrayUiStateTest, ChangeShowsImageTooltipAndStatusOnceOnly) {
  EXPECT_EQ(state.shown_state(), TrayState::none_yet);
  EXPECT_EQ(update_tray_status(&tray, &state, TrayState::ok), true);
  EXPECT_EQ(calls.log, (std::vector<std::string>{"image 4096", "tooltip: Ormavel – backups are working correctly",
                                                 "first status: Ormavel – backups are working correctly"}));
  calls.log.clear();
  EXPECT_EQ(update_tray_status(&tray, &state, TrayState::ok), false);
  EXPECT_TRUE(calls.log.empty());
  EXPECT_EQ(state.shown_state(), TrayState::ok);
}

// The retry logs 3 calls, not just tooltip and status, so a failed update is redone from the image
// onward rather than resumed.
TEST_F(TrayUiStateTest, FailedUpdateKeepsTheShownStateAndIsRetriedWhole) {
  calls.fail_tooltip = true;
  EXPECT_EQ(update_tray_status(&tray, &state, TrayState::failed), std::unexpected(std::string("tooltip refused")));
  EXPECT_EQ(state.shown_state(), TrayState::none_yet);
  calls.fail_tooltip = false;
  calls.log.clear();
  EXPECT_EQ(update_tray_status(&tray, &state, TrayState::failed), true);
  EXPECT_EQ(calls.log.size(), 3u);
  EXPECT_EQ(state.shown_state(), TrayState::failed);
}

// A missing tray and a missing state give different messages; the rebuild reports a missing state
// with the same text as the update.
TEST_F(TrayUiStateTest, MissingTrayOrState) {
  EXPECT_EQ(update_tray_status(nullptr, &state, TrayState::ok), std::unexpected(std::string("Tray icon is not available")));
  EXPECT_EQ(update_tray_status(&tray, nullptr, TrayState::ok), std::unexpected(std::string("Tray state is not available")));
  EXPECT_EQ(rebuild_tray_for_language(&tray, nullptr, ShellLanguage::czech),
            std::unexpected(std::string("Tray state is not available")));
}

// The rebuild shows the state already shown (ok) in the language passed, Slovak, while the shell
// language is still English; it does not redraw the image.
TEST_F(TrayUiStateTest, LanguageRebuildUsesTheShownStateAndTheNewEntry) {
  ASSERT_TRUE(update_tray_status(&tray, &state, TrayState::ok));
  calls.log.clear();
  ASSERT_TRUE(rebuild_tray_for_language(&tray, &state, ShellLanguage::slovak));
  EXPECT_EQ(calls.log, (std::vector<std::string>{"menu: Ormavel – zálohy sú v poriadku", "set menu",
                                                 "tooltip: Ormavel – zálohy sú v poriadku"}));
  // Later updates write to the rebuilt menu's entry.
  calls.log.clear();
  // The busy text comes out in Slovak only after this call, so the update takes its language from
  // the current shell language.
  set_current_shell_language(ShellLanguage::slovak);
  ASSERT_TRUE(update_tray_status(&tray, &state, TrayState::busy));
  EXPECT_EQ(calls.log.back(), "new status: Ormavel – prebieha zálohovanie");
}

}  // namespace
}  // namespace ormavel::ui
