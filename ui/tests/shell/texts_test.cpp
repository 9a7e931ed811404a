/*
 * Tests the localized shell texts: tray tooltips for each state, menu labels, captions and
 * sentences for fatal message boxes, and language codes. Out-of-range language values read as
 * English.
 */
#include "shell/texts.h"

#include <gtest/gtest.h>

namespace ormavel::ui {
namespace {

constexpr ShellLanguage sk = ShellLanguage::slovak, cs = ShellLanguage::czech, en = ShellLanguage::english;

TEST(TrayTexts, StateTextsInEachLanguage) {
  struct Case {
    TrayState state;
    std::string_view slovak, czech, english;
  };
  const Case cases[] = {
      {TrayState::no_plans, "Ormavel – nie je nastavený žiadny plán zálohy", "Ormavel – není nastaven žádný plán zálohy",
       "Ormavel – no backup plan is set up"},
      {TrayState::ok, "Ormavel – zálohy sú v poriadku", "Ormavel – zálohy jsou v pořádku",
       "Ormavel – backups are working correctly"},
      {TrayState::daemon_unavailable, "Ormavel – služba neodpovedá", "Ormavel – služba neodpovídá",
       "Ormavel – the service is not responding"},
      {TrayState::verifying, "Ormavel – overuje sa prihlásenie", "Ormavel – ověřuje se přihlášení",
       "Ormavel – verifying sign-in"},
      {TrayState::none_yet, "Ormavel", "Ormavel", "Ormavel"},
  };
  // Each state has its own text in Slovak, Czech and English. none_yet is just the name in every
  // language.
  for (const Case& c : cases) {
    EXPECT_EQ(tray_state_text(sk, c.state), c.slovak);
    EXPECT_EQ(tray_state_text(cs, c.state), c.czech);
    EXPECT_EQ(tray_state_text(en, c.state), c.english);
  }
  // Any byte past Czech reads as English; the dash is U+2013 between blanks.
  EXPECT_EQ(tray_state_text(static_cast<ShellLanguage>(7), TrayState::busy), "Ormavel \u2013 backup in progress");
  // Czech and English differ for every state below kTrayStateCount, so none_yet, whose texts are
  // equal, lies outside that range.
  for (std::uint8_t s = 0; s < kTrayStateCount; ++s) {
    EXPECT_NE(tray_state_text(cs, static_cast<TrayState>(s)), tray_state_text(en, static_cast<TrayState>(s)));
  }
}

TEST(TrayTexts, MenuEntries) {
  struct Case {
    std::string_view id, slovak, czech, english;
  };
  const Case cases[] = {
      {"open", "Otvoriť Ormavel", "Otevřít Ormavel", "Open Ormavel"},
      {"backup_now", "Zálohovať teraz", "Zálohovat nyní", "Back up now"},
      {"check_updates", "Skontrolovať aktualizácie", "Zkontrolovat aktualizace", "Check for updates"},
      {"quit", "Ukončiť", "Ukončit", "Quit"},
      {"status", "", "", ""},
  };
  // An unknown menu id, such as status, yields an empty string.
  for (const Case& c : cases) {
    EXPECT_EQ(tray_menu_text(sk, c.id), c.slovak);
    EXPECT_EQ(tray_menu_text(cs, c.id), c.czech);
    EXPECT_EQ(tray_menu_text(en, c.id), c.english);
  }
}

TEST(FatalBoxTexts, CaptionsAndSentences) {
  EXPECT_EQ(configuration_box_text(cs).caption, "Ormavel – konfigurace");
  EXPECT_EQ(configuration_box_text(en).sentence,
            "Ormavel could not read its configuration. Check the configuration file and try again.");
  EXPECT_EQ(configuration_box_text(sk).caption, "Ormavel – konfigurácia");
  EXPECT_EQ(access_key_box_text(sk).caption, "Ormavel – prístupový kľúč");
  EXPECT_EQ(access_key_box_text(cs).caption, "Ormavel – přístupový klíč");
  EXPECT_EQ(access_key_box_text(en).sentence,
            "Ormavel could not read the local access key for its background service and will not start. Check the "
            "permissions of the application data folder and try again.");
  EXPECT_EQ(language_code(cs), "cs");
  // An out-of-range value maps to the English code.
  EXPECT_EQ(language_code(static_cast<ShellLanguage>(200)), "en");
}

}  // namespace
}  // namespace ormavel::ui
