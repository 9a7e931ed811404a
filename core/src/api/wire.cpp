/*
 * Decodes an IdText from either a JSON string or an integer token, turning integers into their
 * decimal text. For example, 42 and "42" read alike. Any other token is rejected as an invalid
 * type.
 */
#include "ormavel/core/api/wire.h"

#include <fmt/format.h>

namespace ormavel::core::json {

bool Codec<api::IdText>::read(Decoder& d, api::IdText& out) {
  Token token;
  if (!d.next(token)) return false;
  switch (token.kind) {
    case TokenKind::String: out.value = std::move(token.text); return true;
    case TokenKind::Unsigned: out.value = fmt::format("{}", token.unsigned_value); return true;
    case TokenKind::Signed: out.value = fmt::format("{}", token.signed_value); return true;
    default: return d.invalid_type(token, "string or integer");
  }
}

}  // namespace ormavel::core::json
