// Unicode normalisation. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ormavel::core::text {

// The NFKD form of `utf8`; none when `utf8` is not well-formed UTF-8 or the
// system's normaliser fails.
std::optional<std::string> nfkd(std::string_view utf8);

}  // namespace ormavel::core::text
