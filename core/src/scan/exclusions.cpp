/*
 * Compiles glob patterns into token lists and matches whole paths against them, so a scan can skip
 * excluded paths. Pattern and path are both decoded from UTF-8 and have backslashes folded to
 * slashes, so either separator matches either. compile_exclusions keeps every pattern that
 * compiles and only flags the rest. Matching fills a table over path positions, walking the tokens
 * from last to first.
 */
#include "ormavel/core/scan/exclusions.h"

#include "text.h"

namespace ormavel::core::scan {
namespace {

using Token = GlobPattern::Token;
using Kind = Token::Kind;

Token token(Kind kind, char32_t literal = 0) {
  Token t;
  t.kind = kind;
  t.literal = literal;
  return t;
}

char32_t fold_separator(char32_t c) { return c == U'\\' ? U'/' : c; }

std::u32string normalized(std::string_view text) {
  std::u32string out = decode_utf8(text);
  for (char32_t& c : out) c = fold_separator(c);
  return out;
}

// c is in the set when any range holds it, and the answer is flipped when the set was written with
// '!'.
bool in_set(const Token& token, char32_t c) {
  bool found = false;
  for (auto [low, high] : token.ranges) found = found || (low <= c && c <= high);
  return found != token.negated;
}

}  // namespace

std::optional<GlobPattern> GlobPattern::compile(std::string_view text) {
  const std::u32string p = normalized(text);
  GlobPattern pattern;
  for (std::size_t i = 0; i < p.size();) {
    const char32_t c = p[i];
    if (c == U'*') {
      std::size_t stars = 0;
      while (i + stars < p.size() && p[i + stars] == U'*') ++stars;
      // Three or more stars in a row make the pattern invalid. A single star becomes AnySequence,
      // which in matches also crosses separators.
      if (stars >= 3) return std::nullopt;
      if (stars == 1) {
        pattern.tokens_.push_back(token(Kind::AnySequence));
        ++i;
        continue;
      }
      // A double star must be a whole component, so 'a**' or '**b' makes the pattern invalid. At
      // the end of the pattern it matches any rest of the path; before a separator it swallows
      // that separator as well.
      const bool starts_component = i == 0 || p[i - 1] == U'/';
      const bool ends_component = i + 2 == p.size() || p[i + 2] == U'/';
      if (!starts_component || !ends_component) return std::nullopt;
      if (i + 2 == p.size()) {
        pattern.tokens_.push_back(token(Kind::AnySequence));
        i += 2;
      } else {
        // "**/" matches nothing or whole components each ending in a separator.
        pattern.tokens_.push_back(token(Kind::AnyComponents));
        i += 3;
      }
    } else if (c == U'?') {
      pattern.tokens_.push_back(token(Kind::AnyChar));
      ++i;
    } else if (c == U'[') {
      Token set = token(Kind::CharSet);
      std::size_t j = i + 1;
      if (j < p.size() && p[j] == U'!') {
        set.negated = true;
        ++j;
      }
      // A "]" right after the opening is a member, not the end.
      const std::size_t first = j;
      while (j < p.size() && (p[j] != U']' || j == first)) {
        // A range needs a member after the dash that is not the closing bracket, so in '[a-]' the
        // 'a' and the dash are two single members.
        if (j + 2 < p.size() && p[j + 1] == U'-' && p[j + 2] != U']') {
          set.ranges.emplace_back(p[j], p[j + 2]);
          j += 3;
        } else {
          set.ranges.emplace_back(p[j], p[j]);
          ++j;
        }
      }
      // An unclosed bracket makes the pattern invalid instead of being taken literally.
      if (j >= p.size()) return std::nullopt;
      pattern.tokens_.push_back(std::move(set));
      i = j + 1;
    } else {
      // Every other character, including a backslash already turned into a slash, is a literal;
      // there is no escape.
      pattern.tokens_.push_back(token(Kind::Literal, c));
      ++i;
    }
  }
  return pattern;
}

bool GlobPattern::matches(std::string_view path) const {
  const std::u32string s = normalized(path);
  const std::size_t n = s.size();
  // next[k]: the tokens after the current one match s[k..]; filled from the last token back.
  std::vector<char> next(n + 1, 0), current(n + 1, 0);
  next[n] = 1;
  for (std::size_t t = tokens_.size(); t-- > 0;) {
    const Token& tok = tokens_[t];
    bool later_component_matches = false;  // for AnyComponents: some k > s ends after a separator
    for (std::size_t k = n + 1; k-- > 0;) {
      bool ok = false;
      switch (tok.kind) {
        case Kind::Literal: ok = k < n && s[k] == tok.literal && next[k + 1]; break;
        case Kind::AnyChar: ok = k < n && next[k + 1]; break;
        case Kind::CharSet: ok = k < n && in_set(tok, s[k]) && next[k + 1]; break;
        // current[k + 1] is already filled because k runs downward, so the star either stops here
        // or eats s[k] and goes on.
        case Kind::AnySequence: ok = next[k] || (k < n && current[k + 1]); break;
        case Kind::AnyComponents:
          later_component_matches =
              k < n && ((s[k] == U'/' && next[k + 1]) || later_component_matches);
          ok = next[k] || later_component_matches;
          break;
      }
      current[k] = ok;
    }
    std::swap(next, current);
  }
  // The match is anchored at both ends, so an empty token list matches only an empty path.
  return next[0] != 0;
}

bool Exclusions::excludes(std::string_view path) const {
  for (const auto& pattern : patterns) {
    if (pattern.matches(path)) return true;
  }
  return false;
}

Exclusions compile_exclusions(const std::vector<std::string>& patterns) {
  Exclusions out;
  for (const auto& text : patterns) {
    if (auto compiled = GlobPattern::compile(text)) {
      out.patterns.push_back(std::move(*compiled));
    } else {
      // An invalid pattern is dropped, and this flag makes scan_with refuse to run at all.
      out.has_invalid = true;
    }
  }
  return out;
}

}  // namespace ormavel::core::scan
