/*
 * Pins the exact user-facing text of each StateError variant and of the operation errors that wrap
 * one. Each table row builds an error and compares message() with the full sentence, including the
 * texts of nested IoError and CredentialError values. debug() and cause() are checked on a Read
 * error, and cause() is checked to be empty for a variant with no inner error. The second test
 * shows that the three wrapping error types pass a StateError's message through unchanged. It also
 * shows that their Busy variants reuse OperationGateError::Busy's text.
 */
#include "store/state_error.h"

#include <gtest/gtest.h>

namespace ormavel::daemon::store {
namespace {

TEST(StateErrorText, EveryVariant) {
  // IoError::from_os(13) renders as "Permission denied (os error 13)", as the expected texts below
  // show.
  const IoError denied = IoError::from_os(13);
  const StateError read{StateError::Read{"/d/profiles.json", denied}};
  struct Case {
    StateError error;
    const char* text;
  };
  // A Parse error appends " at line L column C" from its last two fields, and its empty third
  // field adds nothing. The last row puts an invalid UTF-8 byte into a path, and the message shows
  // it as the three UTF-8 bytes of the replacement character.
  const Case cases[] = {
      {{StateError::DataDir{"Data directory not found"}},
       "Cannot resolve the data directory: Data directory not found"},
      {read, "Cannot read /d/profiles.json: Permission denied (os error 13)"},
      {{StateError::Parse{"/d/settings.json", {core::json::ErrorKind::Syntax, "expected `,` or `}`", "", 3, 7}}},
       "/d/settings.json is damaged and was left untouched: expected `,` or `}` at line 3 column 7"},
      {{StateError::GuideSchema{"/d/guide.json", 2}},
       "/d/guide.json has schema version 2, this build reads version 1"},
      {{StateError::Keyring{"tokens-user-1", CredentialError::retrieve_error("Missing refresh_token")}},
       "Secure storage entry tokens-user-1 is unreadable: Failed to retrieve credential: Missing "
       "refresh_token"},
      {{StateError::KeyLength{"cmk-user-ea3fd43be1e57d62e163dae19fc740bd", 16}},
       "Secure storage entry cmk-user-ea3fd43be1e57d62e163dae19fc740bd holds 16 bytes instead of a "
       "32-byte key"},
      {{StateError::LegacyPhrase{"/d/recovery_phrase.json", "Invalid recovery phrase"}},
       "Legacy recovery phrase /d/recovery_phrase.json is invalid: Invalid recovery phrase"},
      {{StateError::Migration{"legacy backup plans", "a -> b: boom"}},
       "Cannot migrate legacy backup plans into the subscriber profile: a -> b: boom"},
      {{StateError::LocalApiToken{IoError::other("bad token")}}, "Cannot load the local API token: bad token"},
      {{StateError::Read{std::string("/d/\xff.json"), IoError::other("x")}}, "Cannot read /d/\xEF\xBF\xBD.json: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);

  // debug() gives a struct-like form with the path quoted and the source shown by its message
  // text.
  EXPECT_EQ(read.debug(), R"x(Read { path: "/d/profiles.json", source: "Permission denied (os error 13)" })x");
  EXPECT_EQ(read.cause(), "Permission denied (os error 13)");
  // KeyLength carries no inner error, so cause() yields nothing.
  EXPECT_FALSE((StateError{StateError::KeyLength{"cmk", 1}}.cause()));
}

TEST(OperationErrorText, WrappedStateErrorsShowUnchangedAndBusyIsShared) {
  const StateError inner{StateError::DataDir{"Data directory not found"}};
  const std::string inner_text = inner.message();
  // Each wrapper's message is exactly the inner StateError's message, with nothing added.
  EXPECT_EQ(ProfileActivationError(inner).message(), inner_text);
  EXPECT_EQ(ClearCredentialsError(inner).message(), inner_text);
  EXPECT_EQ(CredentialsPersistError(inner).message(), inner_text);

  const std::string busy = "Another operation is already running";
  EXPECT_EQ(message(OperationGateError::Busy), busy);
  EXPECT_EQ(ProfileActivationError(ProfileActivationError::Busy{}).message(), busy);
  EXPECT_EQ(ClearCredentialsError(ClearCredentialsError::Busy{}).message(), busy);

  // from_os(28) renders as "No space left on device (os error 28)".
  const IoError full = IoError::from_os(28);
  const IoError denied = IoError::from_os(13);
  struct Case {
    std::string actual;
    const char* text;
  };
  // The labels render as "the subscriber profiles" and "the stored credentials".
  // WriteRollbackFailed joins the failed write and the failed restore with "; ", in that order.
  const Case cases[] = {
      {message(OperationGateError::UpdateInstalling),
       "An update is being installed; try again after it finishes"},
      {message(OperationGateError::SignInRequired), "Sign in before starting an operation"},
      {GuideUpdateError{GuideUpdateError::NoProfile{}}.message(), "No authenticated subscriber profile"},
      {GuideUpdateError{GuideUpdateError::Write{full}}.message(),
       "Cannot write the guide progress: No space left on device (os error 28)"},
      {ProfileActivationError(ProfileActivationError::Write{kProfilesLabel, full}).message(),
       "Cannot write the subscriber profiles: No space left on device (os error 28)"},
      {ProfileActivationError(ProfileActivationError::WriteRollbackFailed{kCredentialsLabel, full, denied})
           .message(),
       "Cannot write the stored credentials: No space left on device (os error 28); restoring the "
       "previous profiles file also failed: Permission denied (os error 13)"},
      {ProfileActivationError(ProfileActivationError::UnknownProfile{}).message(), "Unknown subscriber profile"},
      {ProfileActivationError(ProfileActivationError::NoBinding{}).message(), "Profile has no subscriber binding"},
      {ProfileActivationError(ProfileActivationError::NotSignedIn{}).message(),
       "Profile is no longer signed in; pair it again"},
      {ClearCredentialsError({ClearCredentialsError::RemoveEntry{"tokens", CredentialError::not_found()}}).message(),
       "Cannot remove secure storage entry tokens: Credential not found"},
      {ClearCredentialsError(ClearCredentialsError::Update{kCredentialsLabel, denied}).message(),
       "Cannot update the stored credentials: Permission denied (os error 13)"},
      {CredentialsPersistError(CredentialsPersistError::SecureStorage{"Platform not supported"}).message(),
       "Cannot store the sign-in tokens in secure storage: Platform not supported"},
      {CredentialsPersistError(CredentialsPersistError::Write{kProfilesLabel, full}).message(),
       "Cannot write the subscriber profiles: No space left on device (os error 28)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.text);
}

}  // namespace
}  // namespace ormavel::daemon::store
