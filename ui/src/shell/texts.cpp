/*
 * Holds the shell's fixed texts as constant tables with one column per language. Every lookup goes
 * through language_index, which maps each ShellLanguage to column 0, 1 or 2, so no lookup can run
 * past the end of a row. Tray state texts are found by the state's numeric value and menu texts by
 * entry id.
 */
#include "shell/texts.h"

#include <array>

namespace ormavel::ui {
namespace {

using Row = std::array<std::string_view, 3>;

// Row order follows TrayState's numeric values 0 to 10; the last row serves none_yet and, through
// the clamp in tray_state_text, any larger value.
constexpr std::array<Row, 11> kStateTexts{{
    {"Ormavel – nie je nastavený žiadny plán zálohy", "Ormavel – není nastaven žádný plán zálohy",
     "Ormavel – no backup plan is set up"},
    {"Ormavel – prebieha zálohovanie", "Ormavel – probíhá zálohování", "Ormavel – backup in progress"},
    {"Ormavel – zálohy sú v poriadku", "Ormavel – zálohy jsou v pořádku", "Ormavel – backups are working correctly"},
    {"Ormavel – záloha zlyhala", "Ormavel – záloha selhala", "Ormavel – a backup failed"},
    {"Ormavel – bez pripojenia na internet", "Ormavel – bez připojení k internetu", "Ormavel – no internet connection"},
    {"Ormavel – je potrebné nové prihlásenie", "Ormavel – je třeba se znovu přihlásit", "Ormavel – sign-in required"},
    {"Ormavel – služba neodpovedá", "Ormavel – služba neodpovídá", "Ormavel – the service is not responding"},
    {"Ormavel – nie ste prihlásení", "Ormavel – nejste přihlášeni", "Ormavel – you are not signed in"},
    {"Ormavel – spúšťa sa", "Ormavel – spouští se", "Ormavel – starting"},
    {"Ormavel – overuje sa prihlásenie", "Ormavel – ověřuje se přihlášení", "Ormavel – verifying sign-in"},
    {"Ormavel", "Ormavel", "Ormavel"},
}};

// Pairs an entry id with its three texts; only clickable entries have rows.
struct MenuRow {
  std::string_view id;
  Row text;
};
constexpr std::array<MenuRow, 4> kMenuTexts{{
    {"open", {"Otvoriť Ormavel", "Otevřít Ormavel", "Open Ormavel"}},
    {"backup_now", {"Zálohovať teraz", "Zálohovat nyní", "Back up now"}},
    {"check_updates", {"Skontrolovať aktualizácie", "Zkontrolovat aktualizace", "Check for updates"}},
    {"quit", {"Ukončiť", "Ukončit", "Quit"}},
}};

// One caption and sentence per language, in language_index order.
constexpr std::array<FatalBoxText, 3> kConfigurationBox{{
    {"Ormavel – konfigurácia",
     "Ormavel nedokázal načítať svoju konfiguráciu. Skontrolujte konfiguračný súbor a skúste to znova."},
    {"Ormavel – konfigurace",
     "Ormavel nedokázal načíst svou konfiguraci. Zkontrolujte konfigurační soubor a zkuste to znovu."},
    {"Ormavel – configuration", "Ormavel could not read its configuration. Check the configuration file and try again."},
}};

constexpr std::array<FatalBoxText, 3> kAccessKeyBox{{
    {"Ormavel – prístupový kľúč",
     "Ormavel nedokázal načítať lokálny prístupový kľúč k službe na pozadí, preto sa nespustí. Skontrolujte "
     "prístupové práva k priečinku s dátami aplikácie a skúste to znova."},
    {"Ormavel – přístupový klíč",
     "Ormavel nedokázal načíst místní přístupový klíč ke službě na pozadí, proto se nespustí. Zkontrolujte "
     "přístupová práva ke složce s daty aplikace a zkuste to znovu."},
    {"Ormavel – access key",
     "Ormavel could not read the local access key for its background service and will not start. Check the "
     "permissions of the application data folder and try again."},
}};

}  // namespace

// Values 0 and 1 pass through unchanged; every other value, including ones outside the named
// enumerators, lands on the English column 2.
std::size_t language_index(ShellLanguage language) noexcept {
  auto value = static_cast<std::uint8_t>(language);
  return value <= 1 ? value : 2;
}

std::string_view language_code(ShellLanguage language) noexcept {
  // Same order as the table columns, so language_code(*parse_language_code("cs")) gives back "cs".
  constexpr std::array<std::string_view, 3> codes{"sk", "cs", "en"};
  return codes[language_index(language)];
}

std::string_view tray_state_text(ShellLanguage language, TrayState state) noexcept {
  auto index = static_cast<std::size_t>(state);
  // Clamps to the last row: a TrayState cast from 42 reads "Ormavel" instead of indexing past the
  // table.
  if (index >= kStateTexts.size()) index = kStateTexts.size() - 1;
  return kStateTexts[index][language_index(language)];
}

std::string_view tray_menu_text(ShellLanguage language, std::string_view id) noexcept {
  // Linear search over the four rows; ids such as "status" or the separator "" match no row.
  for (const MenuRow& row : kMenuTexts) {
    if (row.id == id) return row.text[language_index(language)];
  }
  // An empty view for every unknown id.
  return {};
}

FatalBoxText configuration_box_text(ShellLanguage language) noexcept {
  return kConfigurationBox[language_index(language)];
}

FatalBoxText access_key_box_text(ShellLanguage language) noexcept { return kAccessKeyBox[language_index(language)]; }

}  // namespace ormavel::ui
