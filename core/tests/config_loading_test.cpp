/*
 * Tests how load_config chooses and reads a config file, how it writes the default file on first
 * start, and how config_dir, data_dir, save_config and the validators answer. The ConfigHome
 * fixture gives each test its own temporary root. It points XDG_CONFIG_HOME and HOME inside that
 * root, gives ORMAVEL_CONFIG and ORMAVEL_DATA_DIR no value, and moves the working directory to
 * root/work, so relative names resolve there. Lookup cases write their files, may set
 * ORMAVEL_CONFIG, then check the chosen port or the error kind. The other tests cover default-file
 * writing, the base-directory rules, refusal of bad sections, and error texts.
 */
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "file_probe.h"
#include "log_capture.h"
#include "ormavel/core/config/loading.h"
#include "scoped_env.h"
#include "test_dir.h"

namespace ormavel::core::config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Creates any missing parent folders first, so a case can name a file inside a folder no test has
// made yet, such as xdg/Ormavel/config.toml.
void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  write_text(path, text);
}

// A home of its own for each test: the working directory `work/` and the
// application directory `xdg/Ormavel/`, both under one temporary folder.
class ConfigHome : public ::testing::Test {
 protected:
  // Members are built in declaration order, so dir_ exists before cwd_. The comma expression
  // creates root/work before ScopedCwd is given that path, and the environment members are already
  // set by the time the working directory changes.
  ConfigHome() : cwd_((fs::create_directories(dir_ / "work"), dir_ / "work")) {}

  fs::path root() const { return dir_.path(); }
  // This is where the app-directory file lies while XDG_CONFIG_HOME is absolute, as
  // AppDirectoryFollowsTheBaseDirectoryRules checks: $XDG_CONFIG_HOME/Ormavel/config.toml.
  fs::path app_config() const { return dir_ / "xdg" / "Ormavel" / "config.toml"; }

  TestDir dir_;
  // An absolute value, so config_dir resolves to root/xdg/Ormavel and never falls back to HOME.
  ScopedEnv xdg_{"XDG_CONFIG_HOME", (dir_ / "xdg").string()};
  ScopedEnv home_{"HOME", (dir_ / "home").string()};
  // Given no value so that a name set outside the test cannot decide which file is read.
  ScopedEnv config_{"ORMAVEL_CONFIG", std::nullopt};
  ScopedEnv data_{"ORMAVEL_DATA_DIR", std::nullopt};
  ScopedCwd cwd_;
};

// One lookup scenario: which files exist, what ORMAVEL_CONFIG holds, and either the port expected
// from the chosen file or the error kind expected.
struct LookupCase {
  std::string name;
  std::map<std::string, std::string> files;  // relative to the test's root
  std::optional<std::string> ormavel_config;   // relative to the root unless empty
  std::uint16_t port = 0;                      // expected on success
  std::optional<ConfigError::Kind> error = std::nullopt;
};

// Lets gtest print a failing case by its name instead of dumping its bytes.
void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

// Parameterized over LookupCase on top of ConfigHome, so each case starts in a fresh temporary
// root.
class ConfigLookup : public ConfigHome, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(ConfigLookup, ChoosesTheFileInOrder) {
  const LookupCase& c = GetParam();
  // Each file is written independently, so the map's path order has no effect.
  for (const auto& [path, text] : c.files) write(root() / path, text);
  std::optional<ScopedEnv> named;
  if (c.ormavel_config) {
    // An empty value is passed through as empty rather than joined to the root. Joining it would
    // name the root folder itself, not an empty setting.
    named.emplace("ORMAVEL_CONFIG", c.ormavel_config->empty() ? "" : (root() / *c.ormavel_config).string());
  }
  // Read before loading so that a rewrite by the load would be caught. An absent file gives empty
  // text and skips the check, since a first start may create the file.
  const std::string app_before = fs::exists(app_config()) ? read_text(app_config()) : "";

  auto config = load_config();

  if (c.error) {
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().kind(), *c.error) << config.error().message();
  } else {
    // The streamed message is only built when the assertion fails, so config.error() is never
    // called on a successful result.
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ(config->daemon.port, c.port);
  }
  // A file that exists is never rewritten, whatever happened.
  if (!app_before.empty()) {
    EXPECT_EQ(read_text(app_config()), app_before);
  }
}

// Paths relative to root(). kWork lies in the working directory and kApp in the app directory
// under XDG_CONFIG_HOME.
const std::string kWork = "work/ormavel.toml";
const std::string kApp = "xdg/Ormavel/config.toml";
const std::string kNamed = "named.toml";

// A set ORMAVEL_CONFIG is used, and if it is empty or names a missing file it gives Read with no
// fallback. Otherwise work/ormavel.toml beats the app-directory file, and a faulty one is
// reported, not skipped. Values that parse but break backup or server rules give InvalidBackup or
// InvalidServer, and bytes that are not UTF-8 give Read, not Parse. Each test is named by its
// case's name field.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigLookup,
    ::testing::Values(
        LookupCase{"named_file_is_used", {{kNamed, "[daemon]\nport = 3\n"}, {kWork, "[daemon]\nport = 1\n"}}, kNamed, 3},
        LookupCase{"named_but_empty_fails_with_read",
                   {{kWork, "[daemon]\nport = 1\n"}, {kApp, "[daemon]\nport = 2\n"}}, "", 0, ConfigError::Kind::Read},
        LookupCase{"named_missing_file_is_not_passed_over",
                   {{kWork, "[daemon]\nport = 1\n"}, {kApp, "[daemon]\nport = 2\n"}}, kNamed, 0, ConfigError::Kind::Read},
        LookupCase{"working_dir_file_wins", {{kWork, "[daemon]\nport = 1\n"}, {kApp, "[daemon]\nport = 2\n"}}, std::nullopt, 1},
        LookupCase{"faulty_working_dir_file_is_reported",
                   {{kWork, "[daemon]\nport = \"1\"\n"}, {kApp, "[daemon]\nport = 2\n"}}, std::nullopt, 0,
                   ConfigError::Kind::Parse},
        LookupCase{"app_dir_file", {{kApp, "[daemon]\nport = 2\n"}}, std::nullopt, 2},
        LookupCase{"invalid_backup_in_file", {{kApp, "[backup]\ncompression_level = 0\n"}}, std::nullopt, 0,
                   ConfigError::Kind::InvalidBackup},
        LookupCase{"storage_url_in_file", {{kApp, "[server]\nstorage_url = \"\"\n"}}, std::nullopt, 0,
                   ConfigError::Kind::InvalidServer},
        LookupCase{"file_not_utf8", {{kApp, "[logging]\nlevel = \"\xff\"\n"}}, std::nullopt, 0, ConfigError::Kind::Read}),
    [](const auto& info) { return info.param.name; });

// With no file present, load_config returns defaults and writes exactly config_to_toml(Config{})
// to the app directory. The second call returns the edited port, so it reads the file rather than
// rewriting it. Neither call may log anything.
TEST_F(ConfigHome, FirstStartWritesTheDefaultFileAndReadsItBack) {
  LogCapture logs;
  auto first = load_config();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, Config{});
  ASSERT_TRUE(fs::exists(app_config()));
  EXPECT_EQ(read_text(app_config()), *config_to_toml(Config{}));
  EXPECT_THAT(read_text(app_config()), HasSubstr("port = 18765\n"));

  write(app_config(), "[daemon]\nport = 4\n");
  auto second = load_config();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->daemon.port, 4);
  EXPECT_TRUE(logs.events().empty());
}

// A plain file at xdg/Ormavel blocks creating the folder, so writing the default fails.
// load_config must still return defaults and log exactly one warning, whose text wraps the Read
// error of the failed write.
TEST_F(ConfigHome, DefaultFileThatCannotBeWrittenIsOnlyAWarning) {
  write(root() / "xdg" / "Ormavel", "a file where the folder must go");
  LogCapture logs;
  auto config = load_config();
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(*config, Config{});
  ASSERT_EQ(logs.events().size(), 1u);
  EXPECT_EQ(logs.events()[0].level, LogLevel::Warn);
  EXPECT_EQ(logs.events()[0].target, "ormavel_core::config");
  EXPECT_EQ(logs.events()[0].message,
            "Could not write default config to " + app_config().string() +
                ": Failed to read config file: Not a directory (os error 20)");
}

// With XDG_CONFIG_HOME and HOME both without value there is no app directory. load_config quietly
// returns defaults, while config_dir, default_config_path and data_dir report their not-found
// errors. The data_dir error shows that it falls back to that missing directory.
TEST_F(ConfigHome, WithoutAnyAppDirectoryTheDefaultsComeBackSilently) {
  ScopedEnv no_xdg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv no_home("HOME", std::nullopt);
  LogCapture logs;
  auto config = load_config();
  ASSERT_TRUE(config);
  EXPECT_EQ(*config, Config{});
  EXPECT_TRUE(logs.events().empty());
  EXPECT_EQ(config_dir().error().message(), "Config directory not found");
  EXPECT_EQ(default_config_path().error().kind(), ConfigError::Kind::ConfigDirNotFound);
  EXPECT_EQ(data_dir(Config{}).error().message(), "Data directory not found");
}

// An absolute XDG_CONFIG_HOME is used as given. An empty or relative one falls back to
// HOME/.config, so xdg "relative/conf" with home "/h" gives /h/.config/Ormavel. With no XDG value
// and an empty HOME, no directory is found.
TEST_F(ConfigHome, AppDirectoryFollowsTheBaseDirectoryRules) {
  struct Case {
    std::optional<std::string> xdg, home;
    std::optional<std::string> expected;
  } cases[] = {
      {"/x/conf", "/h", "/x/conf/Ormavel"},
      {"", "/h", "/h/.config/Ormavel"},
      {"relative/conf", "/h", "/h/.config/Ormavel"},
      {std::nullopt, "/h", "/h/.config/Ormavel"},
      {std::nullopt, "", std::nullopt},
  };
  for (const Case& c : cases) {
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    auto dir = config_dir();
    if (c.expected) {
      // value_or names the case in the failure output, since the case has no name of its own.
      ASSERT_TRUE(dir) << c.xdg.value_or("(unset)");
      EXPECT_EQ(*dir, fs::path(*c.expected));
      EXPECT_EQ(*default_config_path(), fs::path(*c.expected) / "config.toml");
    } else {
      EXPECT_FALSE(dir);
    }
  }
}

// save_config validates before creating anything, so both bad configs fail and root/new never
// appears. A valid save creates the missing parents with mode 0700 and leaves only config.toml in
// the target folder.
TEST_F(ConfigHome, SaveConfigRefusesBadSectionsWithoutTouchingTheDisk) {
  Config bad_backup;
  bad_backup.backup.max_concurrent_downloads = 0;
  Config storage;
  storage.server.storage_url = "";
  const fs::path target = root() / "new" / "sub" / "config.toml";
  for (const Config& config : {bad_backup, storage}) {
    auto saved = save_config(config, target);
    ASSERT_FALSE(saved);
    EXPECT_FALSE(fs::exists(root() / "new"));
  }
  EXPECT_EQ(save_config(storage, target).error().message(),
            "Invalid server configuration: storage_url is unsupported; signed storage endpoints are assigned by "
            "the control plane");

  ASSERT_TRUE(save_config(Config{}, target));
  // 0700 means only the owner may read, write or enter the created folder.
  EXPECT_EQ(file_mode(root() / "new"), 0700u);
  EXPECT_EQ(*load_config_file(target), Config{});
  // Counting every entry in the parent catches a leftover file whatever name it was given.
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator{}), 1)
      << "no temporary file is left behind";
}

// Each case changes one default BackupConfig and checks the result. Bounds are inclusive: 65536
// and 4194304 bytes pass while 65535 and 4194305 fail; concurrency must be 1 to 32 and level 1 to
// 22. The scan interval must lie in 60 to 1209600 and be a multiple of 60, so 90 fails. Any set
// temp_dir fails, even an empty path. The last case breaks two rules and expects the chunk
// message, so chunk size is checked before level.
TEST(BackupValidation, FirstFailingRuleGivesItsMessage) {
  const std::string chunk = "chunk_size_bytes must be between 64 KiB and 4 MiB";
  const std::string concurrency = "upload/download concurrency must be between 1 and 32";
  const std::string level = "compression_level must be between 1 and 22";
  const std::string interval = "scan_interval_seconds must be a whole number of minutes between 60 and 1209600 seconds";
  const std::string temp =
      "temp_dir is unsupported; restore temporaries must stay beside the destination for atomic publication";
  struct Case {
    std::function<void(BackupConfig&)> change;
    std::string message;  // empty: valid
  } cases[] = {
      {[](BackupConfig& b) { b.chunk_size_bytes = 65'536; }, ""},
      {[](BackupConfig& b) { b.chunk_size_bytes = 4'194'304; }, ""},
      {[](BackupConfig& b) { b.chunk_size_bytes = 65'535; }, chunk},
      {[](BackupConfig& b) { b.chunk_size_bytes = 4'194'305; }, chunk},
      {[](BackupConfig& b) { b.max_concurrent_uploads = 0; }, concurrency},
      {[](BackupConfig& b) { b.max_concurrent_uploads = 33; }, concurrency},
      {[](BackupConfig& b) { b.max_concurrent_downloads = 0; }, concurrency},
      {[](BackupConfig& b) { b.max_concurrent_downloads = 33; }, concurrency},
      {[](BackupConfig& b) { b.max_concurrent_uploads = b.max_concurrent_downloads = 32; }, ""},
      {[](BackupConfig& b) { b.compression_level = 0; }, level},
      {[](BackupConfig& b) { b.compression_level = -1; }, level},
      {[](BackupConfig& b) { b.compression_level = 22; }, ""},
      {[](BackupConfig& b) { b.compression_level = 23; }, level},
      {[](BackupConfig& b) { b.scan_interval_seconds = 60; }, ""},
      {[](BackupConfig& b) { b.scan_interval_seconds = 1'209'600; }, ""},
      {[](BackupConfig& b) { b.scan_interval_seconds = 59; }, interval},
      {[](BackupConfig& b) { b.scan_interval_seconds = 90; }, interval},
      {[](BackupConfig& b) { b.scan_interval_seconds = 1'209'660; }, interval},
      {[](BackupConfig& b) { b.temp_dir = fs::path(); }, temp},
      {[](BackupConfig& b) { b.bandwidth_limit_bps = ~0ULL; b.compression_enabled = false; }, ""},
      {[](BackupConfig& b) { b.chunk_size_bytes = 1; b.compression_level = 0; }, chunk},
  };
  // The index is printed with each failure because the cases carry no names.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    BackupConfig backup;
    cases[i].change(backup);
    auto result = validate_backup_config(backup);
    if (cases[i].message.empty()) {
      EXPECT_TRUE(result) << "case " << i << ": " << result.error().message();
    } else {
      ASSERT_FALSE(result) << "case " << i;
      EXPECT_EQ(result.error().message(), "Invalid backup configuration: " + cases[i].message) << "case " << i;
    }
  }
}

// Each ConfigError factory puts its kind's fixed prefix before the detail. read() appends the
// system's error text and its number.
TEST(ConfigErrorText, EveryKindHasItsText) {
  EXPECT_EQ(ConfigError::read(IoError::from_os(2)).message(),
            "Failed to read config file: No such file or directory (os error 2)");
  EXPECT_EQ(ConfigError::parse("p").message(), "Failed to parse config file: p");
  EXPECT_EQ(ConfigError::serialize("s").message(), "Failed to serialize config: s");
  EXPECT_EQ(ConfigError::config_dir_not_found().message(), "Config directory not found");
  EXPECT_EQ(ConfigError::data_dir_not_found().message(), "Data directory not found");
  EXPECT_EQ(ConfigError::invalid_backup("b").message(), "Invalid backup configuration: b");
  EXPECT_EQ(ConfigError::invalid_server("v").message(), "Invalid server configuration: v");
}

// data_dir takes ORMAVEL_DATA_DIR when it is non-empty, then the config's daemon.data_dir, then
// the app directory, and creates the result with mode 0700. An empty variable counts as unset. A
// relative data_dir is returned as given.
TEST_F(ConfigHome, DataDirIsChosenInOrderAndCreatedPrivate) {
  Config with_dir;
  with_dir.daemon.data_dir = root() / "configured" / "data";
  Config relative;
  relative.daemon.data_dir = fs::path("rel") / "data";
  struct Case {
    std::optional<std::string> env;
    Config config;
    fs::path expected;
  } cases[] = {
      {(root() / "env" / "a" / "b").string(), with_dir, root() / "env" / "a" / "b"},
      {"", with_dir, root() / "configured" / "data"},
      {std::nullopt, Config{}, root() / "xdg" / "Ormavel"},
      {std::nullopt, relative, fs::path("rel") / "data"},
  };
  for (const Case& c : cases) {
    ScopedEnv env("ORMAVEL_DATA_DIR", c.env);
    auto dir = data_dir(c.config);
    ASSERT_TRUE(dir) << dir.error().message();
    EXPECT_EQ(*dir, c.expected);
    EXPECT_TRUE(fs::is_directory(*dir));
    EXPECT_EQ(file_mode(*dir), 0700u);
  }
  // The relative case was created under the fixture's working directory, root/work.
  EXPECT_TRUE(fs::is_directory(root() / "work" / "rel" / "data"));
  // Parents that were missing along the variable's path are created private too, not just the
  // final folder.
  EXPECT_EQ(file_mode(root() / "env"), 0700u);

  // A file named blocked stops the folder from being made, and the failure comes back with the
  // Read-kind text.
  write(root() / "blocked", "file");
  ScopedEnv blocked("ORMAVEL_DATA_DIR", (root() / "blocked" / "data").string());
  auto failed = data_dir(Config{});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Failed to read config file: Not a directory (os error 20)");
}

}  // namespace
}  // namespace ormavel::core::config
