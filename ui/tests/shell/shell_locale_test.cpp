/*
 * Tests how the shell picks its language. It reads the environment's locale variables, lets a
 * shell-locale file override the system language, and applies a new code through
 * ShellLocale::apply_shell_locale. A code is validated, then written to the file, and only after
 * the write succeeds does it become the process-wide current language.
 */
#include "shell/shell_locale.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "test_dir.h"

namespace ormavel::ui {
namespace {

constexpr ShellLanguage sk = ShellLanguage::slovak, cs = ShellLanguage::czech, en = ShellLanguage::english;

// The first set, non-empty variable decides: LANGUAGE outranks LC_ALL, and LC_ALL or LC_MESSAGES
// outranks LANG. Its leading language must be exactly cs or sk, so csb_PL and de fall to English,
// as does an empty environment.
TEST(SystemUiLanguage, FirstSetVariableDecides) {
  struct Case {
    std::map<std::string, std::string> env;
    ShellLanguage expected;
  };
  const Case cases[] = {
      {{}, en},
      {{{"LANG", "cs_CZ.UTF-8"}}, cs},
      {{{"LANG", "sk_SK.UTF-8"}}, sk},
      {{{"LANG", "cs_CZ.UTF-8"}, {"LC_ALL", "en_US.UTF-8"}}, en},
      {{{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "sk_SK"}}, sk},
      {{{"LANGUAGE", "cs:en"}, {"LC_ALL", "sk_SK.UTF-8"}}, cs},
      {{{"LANGUAGE", ""}, {"LANG", "sk"}}, sk},
      {{{"LANG", "csb_PL"}}, en},
      {{{"LANG", "de_DE@euro"}}, en},
  };
  for (const Case& c : cases) {
    // Feeds the case's map in place of the real environment; absent names give nullopt.
    EnvLookup env = [&](const char* name) -> std::optional<std::string> {
      auto found = c.env.find(name);
      if (found == c.env.end()) return std::nullopt;
      return found->second;
    };
    EXPECT_EQ(system_ui_language(env), c.expected) << (c.env.empty() ? "" : c.env.begin()->second);
  }
}

class LocaleFileTest : public ::testing::Test {
 protected:
  // Runs the choice against the temporary folder, collecting each logged line.
  ShellLanguage choose(ShellLanguage system = cs) {
    return choose_ui_language(dir.path(), system, [&](std::string line) { lines.push_back(std::move(line)); });
  }
  void write(std::string_view text) {
    std::ofstream(dir / "shell-locale", std::ios::binary) << text;
  }
  std::string file() const { return (dir / "shell-locale").string(); }
  TestDir dir;
  std::vector<std::string> lines;
};

TEST_F(LocaleFileTest, FileRules) {
  struct Case {
    std::string content;
    ShellLanguage expected;
    std::string log;  // empty: nothing logged
  };
  // Whitespace around the code is trimmed, but the code must be one of the three lowercase codes.
  // Otherwise the system language passed in (sk) wins and one line explaining why is logged.
  const Case cases[] = {
      {"en\n", en, ""},
      {"  sk \t", sk, ""},
      {"cs", cs, ""},
      {"de", sk, "Unsupported locale 'de': expected one of sk, cs, en"},
      {"SK", sk, "Unsupported locale 'SK': expected one of sk, cs, en"},
      {"", sk, "Unsupported locale '': expected one of sk, cs, en"},
      {"\xff\xfe", sk, "stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    lines.clear();
    write(c.content);
    EXPECT_EQ(choose(sk), c.expected) << c.content;
    if (c.log.empty()) {
      EXPECT_TRUE(lines.empty()) << c.content;
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{"Shell locale file unusable: " + file() + ": " + c.log});
    }
  }
}

// A missing file silently keeps the system language. A directory in its place is logged with the
// system's error. If the folder itself cannot be found, the system language is used and that fact
// is logged.
TEST_F(LocaleFileTest, MissingFileIsSilentAndUnreadableIsLogged) {
  EXPECT_EQ(choose(cs), cs);
  EXPECT_TRUE(lines.empty());
  std::filesystem::create_directory(dir / "shell-locale");
  EXPECT_EQ(choose(cs), cs);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Shell locale file unusable: " + file() + ": Is a directory (os error 21)");
  lines.clear();
  EXPECT_EQ(choose_ui_language(std::unexpected(std::string("no home")), en, [&](std::string l) { lines.push_back(l); }),
            en);
  EXPECT_EQ(lines, std::vector<std::string>{"Shell locale directory unavailable: no home"});
}

class ApplyShellLocaleTest : public ::testing::Test {
 protected:
  // The current language is process-wide, so each test starts and ends with English.
  void SetUp() override { set_current_shell_language(en); }
  void TearDown() override { set_current_shell_language(en); }
  std::string read() {
    std::ifstream in(dir / "Ormavel" / "shell-locale", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  TestDir dir;
  ShellLocale locale{[this] { return std::expected<std::filesystem::path, std::string>(dir / "Ormavel"); },
                     [] { return nullptr; }, [] { return nullptr; }};
};

// Bad codes are refused before any folder is created.
TEST_F(ApplyShellLocaleTest, RefusesAnythingButTheThreeCodes) {
  for (std::string_view bad : {"EN", " sk", "de", ""}) {
    EXPECT_EQ(locale.apply_shell_locale(bad),
              std::unexpected("Unsupported locale '" + std::string(bad) + "': expected one of sk, cs, en"));
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "Ormavel"));
}

// Writing the current language succeeds, with nothing else to change.
TEST_F(ApplyShellLocaleTest, SameLanguageWritesTheFileAndLeavesTheTray) {
  EXPECT_TRUE(locale.apply_shell_locale("en"));
  EXPECT_EQ(read(), "en");
}

// The file is written and the language switched even though the later step fails, and that failure
// is returned.
TEST_F(ApplyShellLocaleTest, NewLanguageSwitchesEvenWhenTheTrayIsMissing) {
  EXPECT_EQ(locale.apply_shell_locale("cs"), std::unexpected(std::string("Tray icon is not available")));
  EXPECT_EQ(read(), "cs");
  EXPECT_EQ(current_shell_language(), cs);
}

// When the write fails, the current language stays English.
TEST_F(ApplyShellLocaleTest, UnwritableFileChangesNothing) {
  std::filesystem::create_directories(dir / "Ormavel" / "shell-locale");
  auto result = locale.apply_shell_locale("sk");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (dir / "Ormavel" / "shell-locale").string() + ": Is a directory (os error 21)");
  EXPECT_EQ(current_shell_language(), en);
}

}  // namespace
}  // namespace ormavel::ui
