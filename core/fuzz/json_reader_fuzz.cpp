// libFuzzer target for the JSON reader: any input must either fail cleanly or parse
// into a value that writes back to text which parses to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ormavel/core/json/value.h"

namespace json = ormavel::core::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  json::ReadOptions body;
  body.ignore_trailing_bytes = true;
  (void)json::parse(text, body);

  const auto value = json::parse(text);
  if (!value) return 0;
  for (const auto style : {json::Style::Compact, json::Style::Pretty}) {
    const auto again = json::parse(json::to_text(*value, style));
    if (!again || !(*again == *value)) std::abort();
  }
  return 0;
}
