// Exclusion patterns: a glob dialect matched against whole path texts.
//
// "?" is one character and "*" any sequence (both also match separators);
// "**" as a whole path component matches any number of whole components;
// [abc], [a-z] and [!abc] are character sets. "/" and "\" are the same
// separator; letters are compared case-sensitively; there is no escape.
// Invalid: three or more stars together, "**" that is not a whole
// component, and "[" without a closing "]". Immutable once compiled; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ormavel::core::scan {

class GlobPattern {
 public:
  // Nothing when the text is not a valid pattern.
  static std::optional<GlobPattern> compile(std::string_view text);

  // True when the whole of `path` matches.
  bool matches(std::string_view path) const;

  struct Token {
    enum class Kind { Literal, AnyChar, AnySequence, AnyComponents, CharSet };
    Kind kind = Kind::Literal;
    char32_t literal = 0;
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;  // CharSet only
  };

 private:
  std::vector<Token> tokens_;
};

struct Exclusions {
  std::vector<GlobPattern> patterns;  // the valid ones, in the given order
  bool has_invalid = false;

  bool excludes(std::string_view path) const;
};

// Never fails: invalid patterns are left out and recorded in has_invalid.
Exclusions compile_exclusions(const std::vector<std::string>& patterns);

}  // namespace ormavel::core::scan
