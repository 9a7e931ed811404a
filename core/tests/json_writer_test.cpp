/*
 * Tests the JSON writer on its own: format_float's number text, quote's escaping and UTF-8 repair,
 * and Writer's output for nested containers in compact and pretty style. Quoting is checked
 * against fixed cases and against nlohmann's serializer on random inputs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "ormavel/core/json/record.h"
#include "ormavel/core/json/writer.h"

namespace json = ormavel::core::json;

namespace {

// Whole values keep a trailing `.0`, and every text must read back to the same float. 1e16
// switches to exponent form, while 16777216.0 stays plain.
TEST(JsonWriter, FloatsInShortestRoundTripForm) {
  const struct {
    float value;
    const char* text;
  } singles[] = {
      {10.0f, "10.0"},         {0.1f, "0.1"},          {2.5f, "2.5"},
      {0.0f, "0.0"},           {-0.0f, "-0.0"},        {100000.0f, "100000.0"},
      {16777216.0f, "16777216.0"}, {1e16f, "1e16"},    {1e-7f, "1e-7"},
      {0.00001f, "0.00001"},   {3.4028235e38f, "3.4028235e38"}, {-1.5e-10f, "-1.5e-10"},
  };
  for (const auto& c : singles) {
    EXPECT_EQ(json::format_float(c.value), c.text) << c.text;
    const auto back = json::from_text<float>(json::format_float(c.value));
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(*back, c.value) << c.text;
  }
  const struct {
    double value;
    const char* text;
  } doubles[] = {{0.1, "0.1"}, {42.0, "42.0"}, {1e300, "1e300"}, {123456789012345680.0, "1.2345678901234568e17"}};
  for (const auto& c : doubles) EXPECT_EQ(json::format_float(c.value), c.text) << c.text;
}

TEST(JsonWriter, NonFiniteFloatsAreWrittenAsNull) {
  // 1e39 is beyond float range, so reading yields infinity instead of an error, and writing then
  // gives null.
  const auto huge = json::from_text<float>("1e39");
  ASSERT_TRUE(huge.has_value());
  EXPECT_TRUE(std::isinf(*huge));
  EXPECT_EQ(json::to_text(*huge), "null");
  EXPECT_EQ(json::to_text(std::numeric_limits<double>::quiet_NaN()), "null");
}

TEST(JsonWriter, EscapesOnlyWhatJsonRequires) {
  EXPECT_EQ(json::quote("\"\\/\b\f\n\r\t\x01\x1f\x7f \xC3\xA9\xF0\x9F\x98\x80"),
            "\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f \xC3\xA9\xF0\x9F\x98\x80\"");
}

TEST(JsonWriter, InvalidUtf8IsReplacedNotThrown) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"\xC3\x28", "\"\xEF\xBF\xBD(\""},
      {"x\xE2\x82", "\"x\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // an encoded surrogate
  };
  for (const auto& c : cases) {
    json::Writer writer;
    writer.string(c.in);
    EXPECT_EQ(writer.text(), c.out);
    EXPECT_TRUE(json::parse(writer.text()).has_value());
  }
}

TEST(JsonWriter, EscapesAtTheStartMiddleAndEndOfPlainText) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"\nabc", "\"\\nabc\""},
      {"ab\"cd", "\"ab\\\"cd\""},
      {"abc\\", "\"abc\\\\\""},
      {"\x02" "abc\x1f", "\"\\u0002abc\\u001f\""},
      {"\xC3\xA9t\xC3\xA9", "\"\xC3\xA9t\xC3\xA9\""},
      {"ab\xE2\x82z\xFF", "\"ab\xEF\xBF\xBDz\xEF\xBF\xBD\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json::quote(c.in), c.out) << c.in;
}

// Strings drawn from bytes that stress escaping and UTF-8 repair come out as
// nlohmann's serializer in its replace mode writes them.
TEST(JsonWriter, QuotingMatchesTheReferenceSerializer) {
  // Takes twenty bytes from the literal and appends a NUL on its own so that it is drawn too.
  const std::string alphabet = std::string("a\"\\\n\x01\x1f\x7f\x80\xBF\xC2\xC3\xA9\xE0\xA0\xED\xF0\x90\x9F\xF4\xFF", 20) +
                               std::string(1, '\0');
  // The fixed seed makes the 20000 rounds repeatable. Each string is 0 to 8 bytes long.
  std::mt19937 random(7);
  for (int round = 0; round < 20000; ++round) {
    std::string in(random() % 9, ' ');
    for (char& c : in) c = alphabet[random() % alphabet.size()];
    const std::string reference =
        nlohmann::json(in).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    ASSERT_EQ(json::quote(in), reference) << ::testing::PrintToString(in);
  }
}

TEST(JsonWriter, NestedContainersCompactAndPretty) {
  for (const auto style : {json::Style::Compact, json::Style::Pretty}) {
    json::Writer writer(style);
    writer.begin_array();
    writer.begin_object();
    writer.key("k");
    writer.begin_array();
    writer.end_array();
    writer.end_object();
    writer.integer(-3);
    writer.end_array();
    // Empty containers stay `[]` even in pretty style. Nested levels indent by two spaces.
    EXPECT_EQ(writer.text(), style == json::Style::Compact ? R"([{"k":[]},-3])"
                                                           : "[\n  {\n    \"k\": []\n  },\n  -3\n]");
  }
}

}  // namespace
