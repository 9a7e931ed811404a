// Route matching for the HTTP server: a table of (method, path pattern) routes
// and a pure function from (method, raw request target) to the route.
//
// Patterns are literal segments separated by "/", where a segment ":name" is a
// parameter that matches exactly one non-empty segment. The request path (the
// target before any "?") is split into segments as received: no
// percent-decoding before matching, no case folding, no collapsing of "." or
// ".." segments, no trailing-slash tolerance. A literal segment beats a
// parameter at the same position. Parameter values are percent-decoded after
// matching (`decode_params`). A built table is immutable and safe to share.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ormavel::core::http {

struct RouteTableError {
  std::string text;
  const std::string& message() const { return text; }
};

struct PathParam {
  std::string name;
  std::string value;  // raw in a match; percent-decoded after decode_params
};

struct RouteMatch {
  std::size_t route = 0;  // the number `add` returned
  std::vector<PathParam> params;
  bool head_as_get = false;  // a HEAD request matched the path's GET route
};

struct MethodNotAllowed {
  std::string pattern;  // the path's pattern
  std::string allow;    // the path's methods, sorted, joined by ", "; HEAD wherever GET is
};

struct NotFound {};

using RouteResult = std::variant<RouteMatch, MethodNotAllowed, NotFound>;

struct ParamError {
  std::string name;
  // "Invalid UTF-8 in `<name>`"
  std::string message() const;
};

class RouteTable {
 public:
  // Registers a route and returns its number (0, 1, … in order). Fails for a
  // pattern without a leading "/", an empty parameter name, a method already
  // registered on that path, or a parameter named differently from the one at
  // the same place of an equal path.
  [[nodiscard]] std::expected<std::size_t, RouteTableError> add(std::string method, std::string_view pattern);

  RouteResult match(std::string_view method, std::string_view target) const;

 private:
  struct Segment {
    std::string text;  // literal text, or the parameter's name
    bool param = false;
  };
  struct Path {
    std::string pattern;
    std::vector<Segment> segments;
    std::vector<std::pair<std::string, std::size_t>> methods;  // method -> route
  };
  std::vector<Path> paths_;
  std::size_t routes_ = 0;
};

// The path part of a raw request target (before "?"); "/" for an empty one.
std::string_view target_path(std::string_view target);

// Percent-decodes the bytes of `text`; an escape that is not two hex digits
// is kept as it is. The result need not be UTF-8.
std::string percent_decode(std::string_view text);

// Percent-decodes each value in place; an escape that is not two hex digits is
// kept as it is. Fails with the first parameter that does not decode to UTF-8.
[[nodiscard]] std::expected<void, ParamError> decode_params(std::vector<PathParam>& params);

}  // namespace ormavel::core::http
