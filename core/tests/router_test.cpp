/*
 * Tests RouteTable: registering patterns, matching raw request targets by method, serving HEAD
 * with GET routes, decoding path parameters after a match, and refusing patterns that conflict.
 * Each route's index is the order in which it was added, so kRoutes positions are the numbers that
 * match returns. A result is one of NotFound, MethodNotAllowed carrying an Allow list, or
 * RouteMatch with the route index and its raw parameters. decode_params is a separate step that
 * turns the raw values into text.
 */
#include <gtest/gtest.h>

#include "ormavel/core/http/router.h"

namespace ormavel::core::http {
namespace {

struct Route {
  std::string_view method;
  std::string_view pattern;
};

// A small table with the shapes that make matching tricky: a literal and a
// parameter at the same place, two methods on one path, nested parameters.
constexpr Route kRoutes[] = {
    {"GET", "/api/status"},                   // 0
    {"GET", "/api/backup-sets"},              // 1
    {"POST", "/api/backup-sets"},             // 2
    {"PUT", "/api/backup-sets/:id"},          // 3
    {"DELETE", "/api/backup-sets/:id"},       // 4
    {"POST", "/api/backup-sets/:id/run"},     // 5
    {"POST", "/api/backup-sets/run-all"},     // 6
    {"PUT", "/api/guide/tours/:tour"},        // 7
    {"GET", "/api/backup-sets/:id/snapshots"},  // 8
    {"POST", "/x/:a/c"},                      // 9
    {"POST", "/x/b/:z"},                      // 10
};

// Routes are added in kRoutes order so that their indices equal their positions. A failed add is
// reported, but the rest of the table is still built.
RouteTable make_table() {
  RouteTable table;
  for (const Route& route : kRoutes) {
    auto added = table.add(std::string(route.method), route.pattern);
    if (!added) ADD_FAILURE() << added.error().message();
  }
  return table;
}

// Paths are matched as raw bytes. The query is ignored, while case, a trailing slash, "//", "."
// and ".." are not normalised, and ".." can even be a parameter value. A literal segment wins over
// a parameter at the same place. So PUT on run-all answers 405 with "POST" rather than matching
// route 3. "/run-all/run" still reaches route 5, because the literal branch has no "/run". The
// Allow list is sorted, includes HEAD where GET exists, and method names are case-sensitive.
TEST(Router, MatchesByRawPathAndMethod) {
  struct Case {
    std::string_view method;
    std::string_view target;
    int route;  // -1: not found, -2: method not allowed
    std::vector<std::pair<std::string, std::string>> params = {};
    std::string_view allow = "";
  };
  const Case cases[] = {
      {"GET", "/api/status", 0},
      {"GET", "/api/status?x=1", 0},
      {"GET", "/api/status/", -1},
      {"GET", "/API/status", -1},
      {"GET", "/api//status", -1},
      {"GET", "/api/./status", -1},
      {"GET", "/api/backup-sets/../status", -1},
      {"GET", "/api/unknown", -1},
      {"GET", "", -1},
      {"POST", "/api/status", -2, {}, "GET, HEAD"},
      {"GET", "/api/backup-sets", 1},
      {"POST", "/api/backup-sets", 2},
      {"DELETE", "/api/backup-sets", -2, {}, "GET, HEAD, POST"},
      {"PUT", "/api/backup-sets/abc", 3, {{"id", "abc"}}},
      {"PATCH", "/api/backup-sets/abc", -2, {}, "DELETE, PUT"},
      {"PUT", "/api/backup-sets/a%2Fb", 3, {{"id", "a%2Fb"}}},
      {"PUT", "/api/backup-sets/a/b", -1},
      {"PUT", "/api/backup-sets/..", 3, {{"id", ".."}}},
      {"POST", "/api/backup-sets/../run", 5, {{"id", ".."}}},
      {"POST", "/api/backup-sets/run-all", 6},
      {"PUT", "/api/backup-sets/run-all", -2, {}, "POST"},
      {"POST", "/api/backup-sets/run-all/run", 5, {{"id", "run-all"}}},
      {"POST", "/api/backup-sets//run", -1},
      {"GET", "/api/backup-sets/7/snapshots?limit=3", 8, {{"id", "7"}}},
      {"PUT", "/api/guide/tours/dashboard", 7, {{"tour", "dashboard"}}},
      {"POST", "/x/b/c", 10, {{"z", "c"}}},
      {"POST", "/x/q/c", 9, {{"a", "q"}}},
      {"post", "/api/backup-sets", -2, {}, "GET, HEAD, POST"},
  };
  RouteTable table = make_table();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.method << " " << c.target);
    // SCOPED_TRACE adds the method and target to every failure in this loop iteration.
    RouteResult result = table.match(c.method, c.target);
    if (c.route == -1) {
      EXPECT_TRUE(std::holds_alternative<NotFound>(result));
    } else if (c.route == -2) {
      ASSERT_TRUE(std::holds_alternative<MethodNotAllowed>(result));
      EXPECT_EQ(std::get<MethodNotAllowed>(result).allow, c.allow);
    } else {
      ASSERT_TRUE(std::holds_alternative<RouteMatch>(result));
      const RouteMatch& match = std::get<RouteMatch>(result);
      EXPECT_EQ(match.route, static_cast<std::size_t>(c.route));
      std::vector<std::pair<std::string, std::string>> params;
      for (const PathParam& p : match.params) params.emplace_back(p.name, p.value);
      EXPECT_EQ(params, c.params);
    }
  }
}

// HEAD finds the GET route and is flagged as such. A path with only POST still answers 405.
TEST(Router, HeadIsServedByGet) {
  RouteTable table = make_table();
  auto result = table.match("HEAD", "/api/status");
  ASSERT_TRUE(std::holds_alternative<RouteMatch>(result));
  EXPECT_EQ(std::get<RouteMatch>(result).route, 0u);
  EXPECT_TRUE(std::get<RouteMatch>(result).head_as_get);
  EXPECT_TRUE(std::holds_alternative<MethodNotAllowed>(table.match("HEAD", "/api/backup-sets/run-all")));
}

// Decoding changes the values in place. Malformed escapes such as "100%" and "%zz" stay literal,
// and '+' stays '+'. The decoded bytes must be valid UTF-8, so a lone byte, a cut-off sequence, a
// surrogate or an overlong form is refused, with a message naming the parameter.
TEST(Router, DecodesParamsAfterMatching) {
  struct Case {
    std::string_view raw;
    std::string_view decoded;  // empty: refused
  };
  const Case cases[] = {
      {"a%20b", "a b"}, {"a%2Fb", "a/b"}, {"%C3%A9t%C3%A9", "\xC3\xA9t\xC3\xA9"},
      {"100%", "100%"}, {"%zz", "%zz"},   {"a+b", "a+b"},
      {"%FF", ""},      {"%C3", ""},      {"%ED%A0%80", ""},  // a lone surrogate
      {"%C0%AF", ""},   // overlong "/"
  };
  for (const Case& c : cases) {
    std::vector<PathParam> params{{"id", std::string(c.raw)}};
    auto decoded = decode_params(params);
    if (c.decoded.empty()) {
      ASSERT_FALSE(decoded) << c.raw;
      EXPECT_EQ(decoded.error().message(), "Invalid UTF-8 in `id`");
    } else {
      ASSERT_TRUE(decoded) << c.raw;
      EXPECT_EQ(params[0].value, c.decoded);
    }
  }
}

// A repeated method and pattern, or a different parameter name at the same position, is refused,
// even for another method. So is a pattern without a leading '/' or with an empty parameter name.
// Failed adds take no index, so the second successful add returns 1.
TEST(Router, RefusesTablesThatCannotBeMatched) {
  RouteTable table;
  ASSERT_TRUE(table.add("GET", "/a/:id"));
  EXPECT_FALSE(table.add("GET", "/a/:id"));
  EXPECT_FALSE(table.add("PUT", "/a/:other"));
  EXPECT_FALSE(table.add("GET", "no-slash"));
  EXPECT_FALSE(table.add("GET", "/b/:"));
  EXPECT_EQ(*table.add("PUT", "/a/:id"), 1u);
}

}  // namespace
}  // namespace ormavel::core::http
