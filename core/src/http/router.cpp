/*
 * Splits route patterns into literal and parameter segments and keeps them in a table that gives
 * each method-and-pattern pair the next route number, then matches request targets against that
 * table. Matching first picks a path by segment count and literal text, then looks up the method,
 * serving HEAD through GET when only GET exists, and otherwise reports the allowed methods.
 * Parameter values come back raw from `match`; `decode_params` percent-decodes them and rejects
 * any that are not UTF-8.
 */
#include "ormavel/core/http/router.h"

#include <algorithm>

#include <fmt/format.h>

namespace ormavel::core::http {
namespace {

// Needs a leading "/", which each caller checks first. Empty pieces are kept: "/a//b/" gives "a",
// "", "b", "", and "/" gives one empty segment.
std::vector<std::string_view> split_segments(std::string_view path) {
  std::vector<std::string_view> segments;
  path.remove_prefix(1);  // the leading "/"
  for (;;) {
    std::size_t slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Well-formed UTF-8 as RFC 3629 defines it: no overlong forms, no surrogates, at most U+10FFFF.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    std::size_t length;
    // Only the second byte gets these narrowed bounds. E0 and F0 raise the floor to reject
    // overlong forms, ED lowers the ceiling to reject surrogates, and F4 caps code points at
    // U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;
    if (byte < 0x80) {
      ++i;
      continue;
    } else if (byte >= 0xC2 && byte <= 0xDF) {
      length = 2;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      length = 3;
      if (byte == 0xE0) low = 0xA0;
      if (byte == 0xED) high = 0x9F;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      length = 4;
      if (byte == 0xF0) low = 0x90;
      if (byte == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is invalid.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return false;
    }
    i += length;
  }
  return true;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A malformed escape such as "%4g", or a "%" with fewer than two characters after it, is
    // copied unchanged.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      // The decoded byte may be a "/" or part of invalid UTF-8; `decode_params` checks the whole
      // result afterwards.
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string ParamError::message() const { return fmt::format("Invalid UTF-8 in `{}`", name); }

std::string_view target_path(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  // A target of "?q=1" or "" yields "/".
  return path.empty() ? std::string_view("/") : path;
}

std::expected<std::size_t, RouteTableError> RouteTable::add(std::string method, std::string_view pattern) {
  if (!pattern.starts_with('/')) {
    return std::unexpected(RouteTableError{fmt::format("route pattern `{}` must begin with /", pattern)});
  }
  std::vector<Segment> segments;
  for (std::string_view text : split_segments(pattern)) {
    bool param = text.starts_with(':');
    if (param && text.size() == 1) {
      return std::unexpected(RouteTableError{fmt::format("route pattern `{}` has an unnamed parameter", pattern)});
    }
    segments.push_back(Segment{std::string(param ? text.substr(1) : text), param});
  }

  // Parameter names are ignored, so "/u/:id" and "/u/:name" have the same shape. The same pattern
  // text reuses its path, and different text is a conflict.
  auto same_shape = [&](const Path& path) {
    return std::ranges::equal(path.segments, segments, [](const Segment& a, const Segment& b) {
      return a.param == b.param && (a.param || a.text == b.text);
    });
  };
  auto existing = std::ranges::find_if(paths_, same_shape);
  if (existing == paths_.end()) {
    paths_.push_back(Path{std::string(pattern), std::move(segments), {}});
    existing = std::prev(paths_.end());
  } else if (existing->pattern != pattern) {
    return std::unexpected(RouteTableError{
        fmt::format("route pattern `{}` conflicts with `{}`", pattern, existing->pattern)});
  }
  if (std::ranges::any_of(existing->methods, [&](const auto& m) { return m.first == method; })) {
    return std::unexpected(RouteTableError{fmt::format("route {} {} is registered twice", method, pattern)});
  }
  // One counter across all paths: the first successful `add` returns 0, the next 1, and so on.
  existing->methods.emplace_back(std::move(method), routes_);
  return routes_++;
}

RouteResult RouteTable::match(std::string_view method, std::string_view target) const {
  std::string_view path = target_path(target);
  if (!path.starts_with('/')) return NotFound{};
  std::vector<std::string_view> parts = split_segments(path);

  auto fits = [&](const Path& candidate) {
    if (candidate.segments.size() != parts.size()) return false;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const Segment& segment = candidate.segments[i];
      // An empty piece never fills a parameter, so "/u/" does not fit "/u/:id".
      if (segment.param ? parts[i].empty() : segment.text != parts[i]) return false;
    }
    return true;
  };
  // Among the fitting paths, the first one with a literal where another has a
  // parameter wins: the order a literal-first tree search would find.
  const Path* best = nullptr;
  for (const Path& candidate : paths_) {
    if (!fits(candidate)) continue;
    if (best != nullptr) {
      // The first position where the two paths differ decides. With "/u/:id" added before "/u/me",
      // target "/u/me" differs at index 1, where `best` has a parameter, so the literal path wins.
      // Otherwise the earlier path stays.
      for (std::size_t i = 0; i < parts.size(); ++i) {
        if (best->segments[i].param != candidate.segments[i].param) {
          if (best->segments[i].param) best = &candidate;
          break;
        }
      }
    } else {
      best = &candidate;
    }
  }
  if (best == nullptr) return NotFound{};

  auto route_for = [&](std::string_view wanted) -> const std::size_t* {
    for (const auto& [name, route] : best->methods) {
      if (name == wanted) return &route;
    }
    return nullptr;
  };
  const std::size_t* route = route_for(method);
  bool head_as_get = false;
  // A HEAD request falls back to the GET route, and `head_as_get` records that in the match.
  if (route == nullptr && method == "HEAD") {
    route = route_for("GET");
    head_as_get = route != nullptr;
  }
  if (route == nullptr) {
    std::vector<std::string_view> allowed;
    for (const auto& entry : best->methods) allowed.push_back(entry.first);
    // HEAD is advertised because it would be served through GET. For GET and POST the list reads
    // "GET, HEAD, POST".
    if (route_for("GET") != nullptr && route_for("HEAD") == nullptr) allowed.push_back("HEAD");
    std::ranges::sort(allowed);
    return MethodNotAllowed{best->pattern, fmt::format("{}", fmt::join(allowed, ", "))};
  }

  RouteMatch match{*route, {}, head_as_get};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (best->segments[i].param) match.params.push_back(PathParam{best->segments[i].text, std::string(parts[i])});
  }
  return match;
}

std::expected<void, ParamError> decode_params(std::vector<PathParam>& params) {
  for (PathParam& param : params) {
    std::string decoded = percent_decode(param.value);
    // Stops at the first bad value: earlier parameters are already decoded in place and later ones
    // stay raw.
    if (!valid_utf8(decoded)) return std::unexpected(ParamError{param.name});
    param.value = std::move(decoded);
  }
  return {};
}

}  // namespace ormavel::core::http
