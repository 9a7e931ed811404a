/*
 * Tests config_to_toml and parse_config_toml. It covers the exact text written for a default
 * Config, how reading treats missing, unknown, mistyped and out-of-range values, the layout of
 * parse error reports, round trips of awkward strings and paths, and values that writing must
 * refuse. Each ReadCase holds TOML text plus either a change applied to a default Config to build
 * the expected result, or a fragment that the Parse error message must contain.
 * config_with_unwritable_path is declared here and defined once for Linux and once for Windows.
 */
#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ormavel/core/config/config.h"

namespace ormavel::core::config {

// A path that has no UTF-8 form on this system (config_toml_*_test.cpp).
Config config_with_unwritable_path();

namespace {

using ::testing::HasSubstr;

// The fixed text for Config{}: tables in server, daemon, backup, logging order with one blank line
// between them, and keys in field order. Unset optional fields, such as storage_url, data_dir,
// temp_dir and log_file, are not written at all.
constexpr std::string_view kDefaultText =
    "[server]\n"
    "api_url = \"https://api.ormavel.example/api/v1\"\n"
    "timeout_seconds = 30\n"
    "verify_tls = true\n"
    "\n"
    "[daemon]\n"
    "bind_address = \"127.0.0.1\"\n"
    "port = 18765\n"
    "auto_start = true\n"
    "background_mode = true\n"
    "\n"
    "[backup]\n"
    "chunk_size_bytes = 4194304\n"
    "max_concurrent_uploads = 4\n"
    "max_concurrent_downloads = 4\n"
    "bandwidth_limit_bps = 0\n"
    "compression_enabled = true\n"
    "compression_level = 3\n"
    "scan_interval_seconds = 300\n"
    "\n"
    "[logging]\n"
    "level = \"info\"\n"
    "log_to_file = true\n"
    "max_log_size_bytes = 10485760\n"
    "max_log_files = 5\n";

TEST(ConfigToml, DefaultConfigWritesTheFixedTextAndReadsBack) {
  auto text = config_to_toml(Config{});
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, kDefaultText);
  auto back = parse_config_toml(*text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, Config{});
}

struct ReadCase {
  std::string name;
  std::string toml;
  // Applied to a default Config to give the expected result; unset when the reading must fail.
  std::function<void(Config&)> expect;
  std::string error_fragment = {};
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

// Parameterized over ReadCase, which carries its own name for printing.
class ConfigReading : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ConfigReading, GivesTheExpectedConfigOrFails) {
  const ReadCase& c = GetParam();
  auto config = parse_config_toml(c.toml);
  if (c.expect) {
    ASSERT_TRUE(config) << config.error().message();
    Config expected;
    // Building the expected value from defaults also proves that every field the text does not
    // name keeps its default.
    c.expect(expected);
    EXPECT_EQ(*config, expected);
  } else {
    ASSERT_FALSE(config) << "reading should fail";
    // Every failing read must be of kind Parse, whatever the fault; only the message fragment
    // tells the faults apart.
    EXPECT_EQ(config.error().kind(), ConfigError::Kind::Parse);
    EXPECT_THAT(config.error().message(), HasSubstr(c.error_fragment));
  }
}

// A no-op change: the result must equal Config{}, for text that names nothing known.
auto unchanged = [](Config&) {};

// Missing keys keep their defaults, and unknown tables and keys are skipped at any depth. Names
// match exactly, so Port, chunk-size-bytes and [Logging] are ignored. Port accepts 0 to 65535,
// unsigned fields 0 to 9223372036854775807, and compression_level the 32-bit signed range. No
// value is converted between float, integer, string and boolean. A table may be written inline or
// as an array that fills fields in order.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, ConfigReading,
    ::testing::Values(
        ReadCase{"empty", "", unchanged},
        ReadCase{"only_comments", "# nothing here\n\n  # still nothing\n", unchanged},
        ReadCase{"one_key_keeps_other_defaults", "[daemon]\nport = 28765\n",
                 [](Config& c) { c.daemon.port = 28765; }},
        ReadCase{"unknown_tables_and_keys_skipped",
                 "[proxy]\nhost = 1\n[server]\nextra = \"x\"\nnested = { a = [1, { b = 2 }] }\n"
                 "list = [[1], [\"a\"]]\ntimeout_seconds = 7\n[server.deeper]\nq = 1\n",
                 [](Config& c) { c.server.timeout_seconds = 7; }},
        ReadCase{"names_are_case_and_spelling_sensitive",
                 "[daemon]\nPort = 1\n[backup]\nchunk-size-bytes = 1\n[Logging]\nlevel = \"debug\"\n", unchanged},
        ReadCase{"port_upper_bound", "[daemon]\nport = 65535\n", [](Config& c) { c.daemon.port = 65535; }},
        ReadCase{"port_too_large", "[daemon]\nport = 65536\n", nullptr, "expected an integer from 0 to 65535"},
        ReadCase{"port_negative", "[daemon]\nport = -1\n", nullptr, "found the integer -1"},
        ReadCase{"unsigned_negative", "[backup]\nchunk_size_bytes = -1\n", nullptr,
                 "expected an integer from 0 to 9223372036854775807"},
        ReadCase{"unsigned_toml_maximum", "[logging]\nmax_log_files = 9223372036854775807\n",
                 [](Config& c) { c.logging.max_log_files = 9'223'372'036'854'775'807ULL; }},
        ReadCase{"signed_level_negative_reads", "[backup]\ncompression_level = -1\n",
                 [](Config& c) { c.backup.compression_level = -1; }},
        ReadCase{"signed_level_out_of_range", "[backup]\ncompression_level = 2147483648\n", nullptr,
                 "expected an integer from -2147483648 to 2147483647"},
        ReadCase{"integer_forms",
                 "[daemon]\nport = 0x494D\n[logging]\nmax_log_size_bytes = 10_485_760\nmax_log_files = 0o17\n"
                 "[backup]\nmax_concurrent_uploads = 0b101\n",
                 [](Config& c) {
                   // 0x494D = 4·4096 + 9·256 + 4·16 + 13 = 18765, the default port, so only the
                   // written form differs.
                   c.daemon.port = 18765;
                   c.logging.max_log_size_bytes = 10'485'760;
                   // 0o17 = 8 + 7 = 15.
                   c.logging.max_log_files = 15;
                   // 0b101 = 5.
                   c.backup.max_concurrent_uploads = 5;
                 }},
        ReadCase{"float_for_integer", "[server]\ntimeout_seconds = 30.0\n", nullptr, "found a float"},
        ReadCase{"string_for_boolean", "[server]\nverify_tls = \"true\"\n", nullptr,
                 "found a string, expected a boolean"},
        ReadCase{"integer_for_boolean", "[server]\nverify_tls = 1\n", nullptr, "expected a boolean"},
        ReadCase{"number_for_string", "[logging]\nlevel = 3\n", nullptr, "expected a string"},
        ReadCase{"false_boolean", "[server]\nverify_tls = false\n", [](Config& c) { c.server.verify_tls = false; }},
        ReadCase{"empty_path_is_present", "[daemon]\ndata_dir = \"\"\n",
                 [](Config& c) { c.daemon.data_dir = std::filesystem::path(); }},
        ReadCase{"table_as_integer", "server = 5\n", nullptr, "expected a table (ServerConfig)"},
        ReadCase{"inline_table", "server = { timeout_seconds = 10 }\n",
                 [](Config& c) { c.server.timeout_seconds = 10; }},
        ReadCase{"array_form_fills_leading_keys", "backup = [1048576, 2]\n",
                 [](Config& c) {
                   // The two elements fill chunk_size_bytes and max_concurrent_uploads, the first
                   // two backup fields, and the rest keep their defaults.
                   c.backup.chunk_size_bytes = 1'048'576;
                   c.backup.max_concurrent_uploads = 2;
                 }},
        ReadCase{"array_form_skips_surplus_elements",
                 "daemon = [\"::1\", 1, \"/d\", false, false, \"surplus\", 7]\n",
                 [](Config& c) {
                   // Elements map in order onto bind_address, port, data_dir, auto_start and
                   // background_mode; the sixth and seventh are dropped without error.
                   c.daemon = {"::1", 1, std::filesystem::path("/d"), false, false};
                 }},
        ReadCase{"array_form_checks_types", "backup = [1048576, \"two\"]\n", nullptr,
                 "invalid value for `backup.max_concurrent_uploads`"},
        ReadCase{"duplicate_key", "[daemon]\nport = 1\nport = 2\n", nullptr, "line 3"},
        ReadCase{"syntax_error", "[server\n", nullptr, "line 1"},
        ReadCase{"optional_texts_present",
                 "[server]\nstorage_url = \"\"\n[backup]\ntemp_dir = \"/t\"\n[logging]\nlog_file = \"l.log\"\n",
                 [](Config& c) {
                   // An empty storage_url counts as present, which differs from leaving the key
                   // out.
                   c.server.storage_url = "";
                   c.backup.temp_dir = std::filesystem::path("/t");
                   c.logging.log_file = std::filesystem::path("l.log");
                 }}),
    [](const auto& info) { return info.param.name; });

TEST(ConfigToml, ReportPointsAtTheFirstFaultyValueInTheText) {
  // Two faults: the one met first in the text is reported, with its line repeated and marked.
  auto config = parse_config_toml("[logging]\nlevel = \"info\"\n[daemon]\n\tport   = 65536 # big\n[server]\nverify_tls = 2\n");
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message(),
            "Failed to parse config file: line 4, column 11: invalid value for `daemon.port`: found the integer "
            "65536, expected an integer from 0 to 65535\n"
            "4 | \tport   = 65536 # big\n"
            "  | \t         ^^^^^");
}

// ż, ó and ł take two bytes each in UTF-8 but one column each. The value "true" therefore starts
// at column 42, not 45, and its four carets follow 41 spaces.
TEST(ConfigToml, ColumnsCountCharactersNotBytes) {
  auto wide = parse_config_toml("server = { a = \"żółw\", timeout_seconds = true }\n");
  ASSERT_FALSE(wide);
  EXPECT_THAT(wide.error().message(), HasSubstr("line 1, column 42:"));
  EXPECT_THAT(wide.error().message(), HasSubstr("\n  |                                          ^^^^"));
}

// Quotes, backslashes, a tab and non-ASCII text in strings and paths, a Windows-style path, the
// largest TOML integer and a negative level must all survive writing and reading back unchanged.
TEST(ConfigToml, WrittenValuesReadBackUnchanged) {
  Config config;
  config.server.api_url = "https://h.example/a\"b\\c\té";
  config.daemon.data_dir = std::filesystem::path("C:\\Users\\x\\Data \"q\"");
  config.logging.log_file = std::filesystem::path("/var/log/ormavel.log");
  config.logging.level = "debug,ormavel_core::config=trace";
  config.backup.bandwidth_limit_bps = 9'223'372'036'854'775'807ULL;
  config.backup.compression_level = -7;
  auto text = config_to_toml(config);
  ASSERT_TRUE(text) << text.error().message();
  // The set data_dir is written right after port, inside [daemon].
  EXPECT_THAT(*text, HasSubstr("\n\n[daemon]\nbind_address = \"127.0.0.1\"\nport = 18765\ndata_dir = "));
  auto back = parse_config_toml(*text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, config);
}

// 9223372036854775808 is one above the largest TOML integer, and the platform path has no UTF-8
// form. Both must fail with kind Serialize instead of producing text.
TEST(ConfigToml, WritingFailsForWhatTomlCannotHold) {
  Config too_large;
  too_large.logging.max_log_size_bytes = 9'223'372'036'854'775'808ULL;
  for (const Config& config : {too_large, config_with_unwritable_path()}) {
    auto text = config_to_toml(config);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().kind(), ConfigError::Kind::Serialize);
    EXPECT_THAT(text.error().message(), HasSubstr("Failed to serialize config: "));
  }
}

}  // namespace
}  // namespace ormavel::core::config
