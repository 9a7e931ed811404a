// The one error type of the JSON module: what failed, where in the value, and where in the text.
#pragma once

#include <cstddef>
#include <string>

namespace ormavel::core::json {

enum class ErrorKind {
  Syntax,  // the text is not well-formed JSON (an early end included)
  Data,    // well-formed JSON that does not fit the type read from it
};

// Cheap to copy; safe to share.
struct Error {
  ErrorKind kind = ErrorKind::Syntax;
  std::string text;  // the bare message, e.g. "missing field `phrase`"
  std::string path;  // field path inside the value ("paths[2]"); empty at record level
  // 1-based line and byte column of the failure; line 0 when the value did not come
  // from text (decoded from a Value). An empty text fails at line 1 column 0.
  std::size_t line = 0;
  std::size_t column = 0;

  bool has_position() const { return line != 0; }
  // "path: text at line L column C", each part only when present.
  std::string message() const;
  // "path: text", for callers that do not show the position.
  std::string message_without_position() const;

  bool operator==(const Error&) const = default;
};

}  // namespace ormavel::core::json
