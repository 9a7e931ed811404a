/*
 * Builds the user-visible and debug texts of the store errors. Each `message()` and `debug()`
 * visits the variant with an Overloaded set holding one lambda per alternative, so an alternative
 * with no lambda does not compile. Paths pass through display_path, so names that are not UTF-8
 * still print. Operation errors that wrap a StateError return its message unchanged, and their
 * Busy cases reuse the operation-gate text.
 */
#include "store/state_error.h"

#include <fmt/format.h>

#include "store/store_io.h"

namespace ormavel::daemon::store {
namespace {

// Merges several lambdas into one callable for std::visit. Each base's `operator()` joins the
// overload set, and the visit picks the one matching the held alternative.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

// Wraps the text in double quotes for the debug form. For example, `cmk` becomes `"cmk"`.
std::string debug_text(std::string_view text) { return fmt::format("\"{}\"", text); }

}  // namespace

std::string display_path(const std::filesystem::path& path) {
  // The name's bytes on Linux, its UTF-8 on Windows (string() would use the ANSI code page there).
  const std::u8string text = path.u8string();
  // `u8string` holds char8_t. The cast views the same bytes as char, so utf8_lossy can replace any
  // invalid sequence with U+FFFD.
  return utf8_lossy(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
}

std::string StateError::message() const {
  return std::visit(
      Overloaded{
          [](const DataDir& e) { return fmt::format("Cannot resolve the data directory: {}", e.message); },
          [](const Read& e) {
            return fmt::format("Cannot read {}: {}", display_path(e.path), e.source.message());
          },
          [](const Parse& e) {
            return fmt::format("{} is damaged and was left untouched: {}", display_path(e.path),
                               e.source.message());
          },
          [](const GuideSchema& e) {
            // For example, a file reporting version 2 gives "… has schema version 2, this build
            // reads version 1".
            return fmt::format("{} has schema version {}, this build reads version {}",
                               display_path(e.path), e.found, kGuideSchemaVersion);
          },
          [](const Keyring& e) {
            return fmt::format("Secure storage entry {} is unreadable: {}", e.entry, e.source.message());
          },
          [](const KeyLength& e) {
            // For example, entry "cmk" with len 16 gives "Secure storage entry cmk holds 16 bytes
            // instead of a 32-byte key".
            return fmt::format("Secure storage entry {} holds {} bytes instead of a 32-byte key",
                               e.entry, e.len);
          },
          [](const LegacyPhrase& e) {
            return fmt::format("Legacy recovery phrase {} is invalid: {}", display_path(e.path), e.reason);
          },
          [](const Migration& e) {
            return fmt::format("Cannot migrate {} into the subscriber profile: {}", e.what, e.reason);
          },
          [](const LocalApiToken& e) {
            return fmt::format("Cannot load the local API token: {}", e.source.message());
          },
      },
      value);
}

// Strings are quoted through debug_text, while numbers such as `found` and `len` are printed bare.
std::string StateError::debug() const {
  return std::visit(
      Overloaded{
          [](const DataDir& e) { return fmt::format("DataDir({})", debug_text(e.message)); },
          [](const Read& e) {
            // The doubled braces are fmt's escape for literal braces. Single braces would be read
            // as replacement fields.
            return fmt::format("Read {{ path: {}, source: {} }}", debug_text(display_path(e.path)),
                               debug_text(e.source.message()));
          },
          [](const Parse& e) {
            return fmt::format("Parse {{ path: {}, source: {} }}", debug_text(display_path(e.path)),
                               debug_text(e.source.message()));
          },
          [](const GuideSchema& e) {
            return fmt::format("GuideSchema {{ path: {}, found: {} }}", debug_text(display_path(e.path)),
                               e.found);
          },
          [](const Keyring& e) {
            return fmt::format("Keyring {{ entry: {}, source: {} }}", debug_text(e.entry),
                               debug_text(e.source.message()));
          },
          [](const KeyLength& e) {
            return fmt::format("KeyLength {{ entry: {}, len: {} }}", debug_text(e.entry), e.len);
          },
          [](const LegacyPhrase& e) {
            return fmt::format("LegacyPhrase {{ path: {}, reason: {} }}", debug_text(display_path(e.path)),
                               debug_text(e.reason));
          },
          [](const Migration& e) {
            return fmt::format("Migration {{ what: {}, reason: {} }}", debug_text(e.what), debug_text(e.reason));
          },
          [](const LocalApiToken& e) {
            return fmt::format("LocalApiToken({})", debug_text(e.source.message()));
          },
      },
      value);
}

// Only these three alternatives carry a source error. At most one check can match, since the
// variant holds one alternative.
std::optional<std::string> StateError::cause() const {
  if (auto e = get<Read>()) return e->source.message();
  if (auto e = get<Parse>()) return e->source.message();
  if (auto e = get<Keyring>()) return e->source.message();
  return std::nullopt;
}

std::string GuideUpdateError::message() const {
  return std::visit(Overloaded{
                        [](const NoProfile&) { return std::string("No authenticated subscriber profile"); },
                        [](const Write& e) {
                          return fmt::format("Cannot write the guide progress: {}", e.source.message());
                        },
                    },
                    value);
}

// Busy breaks out to the final return. Any value outside the enumerators, which a cast to this
// uint8_t enum can produce, gets the same busy text.
std::string message(OperationGateError error) {
  switch (error) {
    case OperationGateError::UpdateInstalling:
      return "An update is being installed; try again after it finishes";
    case OperationGateError::SignInRequired:
      return "Sign in before starting an operation";
    case OperationGateError::Busy:
      break;
  }
  return "Another operation is already running";
}

namespace {
// Shared by the Write cases of two operation errors. For example, `what` set to kProfilesLabel
// gives "Cannot write the subscriber profiles: …".
std::string write_text(const std::string& what, const IoError& source) {
  return fmt::format("Cannot write {}: {}", what, source.message());
}
}  // namespace

std::string ProfileActivationError::message() const {
  return std::visit(
      Overloaded{
          [](const Busy&) { return store::message(OperationGateError::Busy); },
          [](const Write& e) { return write_text(e.what, e.source); },
          [](const WriteRollbackFailed& e) {
            // The restore failure is appended after the write failure, so the user sees both
            // causes in one line.
            return fmt::format("{}; restoring the previous profiles file also failed: {}",
                               write_text(e.what, e.source), e.restore.message());
          },
          [](const UnknownProfile&) { return std::string("Unknown subscriber profile"); },
          [](const NoBinding&) { return std::string("Profile has no subscriber binding"); },
          [](const NotSignedIn&) { return std::string("Profile is no longer signed in; pair it again"); },
          [](const State& e) { return e.error.message(); },
      },
      value);
}

std::string ClearCredentialsError::message() const {
  return std::visit(
      Overloaded{
          [](const Busy&) { return store::message(OperationGateError::Busy); },
          [](const State& e) { return e.error.message(); },
          [](const RemoveEntry& e) {
            // For example, entry "tokens" with a failed removal gives "Cannot remove secure
            // storage entry tokens: …".
            return fmt::format("Cannot remove secure storage entry {}: {}", e.entry, e.source.message());
          },
          [](const Update& e) { return fmt::format("Cannot update {}: {}", e.what, e.source.message()); },
      },
      value);
}

std::string CredentialsPersistError::message() const {
  return std::visit(
      Overloaded{
          [](const SecureStorage& e) {
            return fmt::format("Cannot store the sign-in tokens in secure storage: {}", e.message);
          },
          [](const State& e) { return e.error.message(); },
          [](const Write& e) { return write_text(e.what, e.source); },
      },
      value);
}

}  // namespace ormavel::daemon::store
