// The BIP-39 English word list, in its standard order (index 0 = "abandon").
#pragma once

#include <array>
#include <string_view>

namespace ormavel::core::recovery {

extern const std::array<std::string_view, 2048> kEnglishWords;

}  // namespace ormavel::core::recovery
