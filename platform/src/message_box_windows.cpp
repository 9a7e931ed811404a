#include "ormavel/platform/message_box.h"

#include <windows.h>

#include <cstdio>

#include "ormavel/core/wide_text.h"

namespace ormavel::platform {

void show_error_message_box(std::string_view title, std::string_view text) {
  std::fprintf(stderr, "%.*s\n%.*s\n", static_cast<int>(title.size()), title.data(), static_cast<int>(text.size()),
               text.data());
  std::fflush(stderr);
  // Without a desktop (a service session) the call returns at once and the copy above is what remains.
  ::MessageBoxW(nullptr, core::utf16_from_utf8(text).c_str(), core::utf16_from_utf8(title).c_str(),
                MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

}  // namespace ormavel::platform
