// The page the browser shows when it comes back from the service's
// confirmation step to the daemon's callback address: whether the sign-in
// is under way, failed or no longer exists, in Slovak, Czech or English. It
// only informs; it never takes tokens from its query and changes no state.
#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace ormavel::daemon::auth {

struct CallbackInProgress {};
struct CallbackError {
  std::string text;
};
struct CallbackNotActive {};
using CallbackPageState = std::variant<CallbackInProgress, CallbackError, CallbackNotActive>;

// The whole page; a language other than "sk", "cs" and "en" gives English
// (with a warning).
std::string auth_callback_page(std::string_view language, const CallbackPageState& state);

// The error text as it goes into a log line: control characters escaped, at
// most 200 characters (a cut is marked with "...").
std::string loggable_error(std::string_view text);

}  // namespace ormavel::daemon::auth
