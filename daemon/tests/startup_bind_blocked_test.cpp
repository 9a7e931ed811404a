/*
 * Checks that bind_blocked reports a bind failure as blocked only when the OS refused access:
 * EACCES or EPERM, or the Windows access error. An address already in use, a zero OS error or a
 * non-bind error kind is never blocked.
 */
#include <cerrno>
#include <vector>

#include <gtest/gtest.h>

#include "startup/run_daemon.h"

namespace ormavel::daemon::startup {
namespace {

using core::http::ServerError;

TEST(BindBlocked, RefusalsMoveOnAndOtherFailuresDoNot) {
  struct Case {
    ServerError::Kind kind;
    int os_error;
    bool blocked;
  };
  const std::vector<Case> cases = {
#if defined(_WIN32)
      {ServerError::Kind::Bind, 10013, true},   // WSAEACCES: an excluded port range
      {ServerError::Kind::Bind, 10048, false},  // WSAEADDRINUSE
#else
      {ServerError::Kind::Bind, EACCES, true},
      {ServerError::Kind::Bind, EPERM, true},
      {ServerError::Kind::Bind, EADDRINUSE, false},
#endif
      {ServerError::Kind::Bind, 0, false},
      {ServerError::Kind::InvalidAddress, 0, false},
  };
  for (const auto& c : cases) {
    ServerError error;
    error.kind = c.kind;
    // The OS code is stored in the cause, so the same Bind kind gives different answers depending
    // on that code.
    error.cause = core::IoError::from_os(c.os_error);
    EXPECT_EQ(bind_blocked(error), c.blocked) << c.os_error;
  }
}

}  // namespace
}  // namespace ormavel::daemon::startup
