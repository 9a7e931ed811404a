/*
 * Tests the JSON reader's syntax error messages and their positions, the token stream that
 * Reader::next produces up to an End token, and the option that ignores bytes after the first
 * value. It also covers the depth limit and parsed values, which keep member order and duplicate
 * names and write back in compact or pretty style. json::parse returns either a value or an error
 * whose kind and message are checked.
 */
#include <gtest/gtest.h>

#include <string>

#include "ormavel/core/json/reader.h"
#include "ormavel/core/json/value.h"

namespace json = ormavel::core::json;

namespace {

struct SyntaxCase {
  std::string text;
  // The full message expected, ending in "at line L column C".
  std::string message;  // with the position
};

TEST(JsonReader, SyntaxMessagesCarryTheirPositions) {
  // Columns count the characters read on the current line, so empty input reports column 0 and an
  // error points at the last character consumed. For example, "[1 2]" fails on the '2' at column
  // 4. Range is checked after the exponent is applied: 1 followed by 400 zeros times 10^-1 is
  // still 10^399, reported at column 404, the end of the text.
  const SyntaxCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"nul!", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"?", "expected value at line 1 column 1"},
      {"[1,\n ]", "trailing comma at line 2 column 2"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"-x", "invalid number at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"0.4e400", "number out of range at line 1 column 7"},
      {"-0.5e400", "number out of range at line 1 column 8"},
      {"1" + std::string(400, '0') + "e-1", "number out of range at line 1 column 404"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"\"a\xC3\x28\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto result = json::parse(c.text);
    ASSERT_FALSE(result.has_value()) << c.text;
    // Every case must fail with the Syntax kind, not merely fail.
    EXPECT_EQ(result.error().kind, json::ErrorKind::Syntax) << c.text;
    EXPECT_EQ(result.error().message(), c.message) << c.text;
  }
}

TEST(JsonReader, TokensKeepKindsDuplicatesAndDecodedText) {
  // Both members named "k" come out as separate tokens. The value 2^64−1 fits Unsigned, INT64_MIN
  // fits Signed, and 2^64 becomes Float.
  json::Reader reader(R"({"k":18446744073709551615,"k":-9223372036854775808,)"
                      R"("f":18446744073709551616,"e":1E2,"s":"\u00e9\ud83d\ude00\n","u":1e-400})");
  std::vector<json::Token> tokens;
  for (;;) {
    auto token = reader.next();
    ASSERT_TRUE(token.has_value()) << token.error().message();
    if (token->kind == json::TokenKind::End) break;
    tokens.push_back(*token);
  }
  // 14 tokens: the object start, six name and value pairs, and the object end; End itself is not
  // stored.
  ASSERT_EQ(tokens.size(), 14u);
  EXPECT_EQ(tokens[1].text, "k");
  EXPECT_EQ(tokens[2].kind, json::TokenKind::Unsigned);
  EXPECT_EQ(tokens[2].unsigned_value, 18446744073709551615u);
  EXPECT_EQ(tokens[3].text, "k");
  EXPECT_EQ(tokens[4].kind, json::TokenKind::Signed);
  EXPECT_EQ(tokens[4].signed_value, INT64_MIN);
  EXPECT_EQ(tokens[6].kind, json::TokenKind::Float);  // beyond 64 bits
  EXPECT_DOUBLE_EQ(tokens[6].float_value, 18446744073709551616.0);
  EXPECT_EQ(tokens[8].kind, json::TokenKind::Float);
  EXPECT_EQ(tokens[10].text, "\xC3\xA9\xF0\x9F\x98\x80\n");
  // tokens[12] is the value of "u", 1e-400.
  EXPECT_EQ(tokens[12].float_value, 0.0);  // underflow is zero, not an error
}

TEST(JsonReader, TrailingBytesAreIgnoredOnlyWhenAsked) {
  json::ReadOptions body;
  body.ignore_trailing_bytes = true;
  // With ignore_trailing_bytes, whatever follows the first complete value is skipped, even an
  // unfinished value or an invalid byte. Without it, each text fails.
  for (const char* text : {"{} x", "{}{", "[1]\xFF"}) {
    EXPECT_TRUE(json::parse(text, body).has_value()) << text;
    EXPECT_FALSE(json::parse(text).has_value()) << text;
  }
  EXPECT_TRUE(json::parse(" {} \r\n\t").has_value());
}

TEST(JsonReader, NestingIsBoundedWithoutRecursion) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  EXPECT_TRUE(json::parse(deep).has_value());

  const auto refused = json::parse(std::string(2'000'000, '['));
  ASSERT_FALSE(refused.has_value());
  // The 513th '[' is refused. This follows the same rule that lets max_depth 127 accept 127 levels
  // and refuse 128.
  EXPECT_EQ(refused.error().message(), "recursion limit exceeded at line 1 column 513");

  json::ReadOptions shallow;
  shallow.max_depth = 127;
  EXPECT_TRUE(json::parse(std::string(127, '[') + std::string(127, ']'), shallow).has_value());
  EXPECT_FALSE(json::parse(std::string(128, '[') + std::string(128, ']'), shallow).has_value());
}

TEST(JsonValue, KeepsMemberOrderAndDuplicatesAndWritesBack) {
  auto value = json::parse(R"({"b":[1,-2,2.5,true,null],"a":"x","b":{}})");
  ASSERT_TRUE(value.has_value());
  const auto* members = value->object();
  ASSERT_NE(members, nullptr);
  ASSERT_EQ(members->size(), 3u);
  EXPECT_EQ((*members)[0].first, "b");
  EXPECT_EQ((*members)[2].first, "b");
  // find returns the first member with that name, or nullptr if there is none.
  EXPECT_EQ(value->find("b"), &(*members)[0].second);
  EXPECT_EQ(value->find("zz"), nullptr);
  EXPECT_EQ(json::to_text(*value), R"({"b":[1,-2,2.5,true,null],"a":"x","b":{}})");
  // Pretty style indents by two spaces, puts ": " after names and writes an empty object as {}.
  EXPECT_EQ(json::to_text(*value, json::Style::Pretty),
            "{\n  \"b\": [\n    1,\n    -2,\n    2.5,\n    true,\n    null\n  ],\n"
            "  \"a\": \"x\",\n  \"b\": {}\n}");
}

}  // namespace
