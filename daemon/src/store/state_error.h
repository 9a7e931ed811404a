// Errors of the daemon's local state: `StateError` for every failure to find,
// read or migrate a stored record, and the errors of the single operations
// built on the stores, each of which shows a wrapped `StateError` unchanged.
// All are plain values; their `message()` is the exact user-visible text.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "ormavel/core/io_error.h"
#include "ormavel/core/json/error.h"
#include "ormavel/platform/secure_store.h"

namespace ormavel::daemon::store {

using core::IoError;

using platform::CredentialError;

// A path as the messages show it; bytes that are not UTF-8 become U+FFFD.
std::string display_path(const std::filesystem::path& path);

// The one guide schema version this build reads and writes.
inline constexpr std::uint32_t kGuideSchemaVersion = 1;

struct StateError {
  struct DataDir { std::string message; };
  struct Read { std::filesystem::path path; IoError source; };
  struct Parse { std::filesystem::path path; core::json::Error source; };
  struct GuideSchema { std::filesystem::path path; std::uint32_t found; };
  struct Keyring { std::string entry; CredentialError source; };
  struct KeyLength { std::string entry; std::size_t len; };
  struct LegacyPhrase { std::filesystem::path path; std::string reason; };
  struct Migration { std::string what; std::string reason; };
  struct LocalApiToken { IoError source; };
  using Variant = std::variant<DataDir, Read, Parse, GuideSchema, Keyring, KeyLength,
                               LegacyPhrase, Migration, LocalApiToken>;

  Variant value;

  template <typename T>
  bool is() const { return std::holds_alternative<T>(value); }
  template <typename T>
  const T* get() const { return std::get_if<T>(&value); }

  std::string message() const;
  // Names the variant and each field, e.g. `KeyLength { entry: "cmk", len: 16 }`.
  std::string debug() const;
  // The underlying cause's text for Read, Parse and Keyring; none otherwise.
  std::optional<std::string> cause() const;
};

// The log target of the local-state warnings.
inline constexpr std::string_view kStateLogTarget = "ormavel_daemon::state";

// Fixed labels of the two root files in the operation errors below.
inline constexpr const char* kProfilesLabel = "the subscriber profiles";
inline constexpr const char* kCredentialsLabel = "the stored credentials";

struct GuideUpdateError {
  struct NoProfile {};
  struct Write { IoError source; };
  std::variant<NoProfile, Write> value;
  std::string message() const;
};

enum class OperationGateError : std::uint8_t { UpdateInstalling = 0, SignInRequired = 1, Busy = 2 };
std::string message(OperationGateError error);

struct ProfileActivationError {
  struct Busy {};
  struct Write { std::string what; IoError source; };
  struct WriteRollbackFailed { std::string what; IoError source; IoError restore; };
  struct UnknownProfile {};
  struct NoBinding {};
  struct NotSignedIn {};
  struct State { StateError error; };
  std::variant<Busy, Write, WriteRollbackFailed, UnknownProfile, NoBinding, NotSignedIn, State>
      value;
  template <typename Alternative>
    requires(!std::same_as<std::decay_t<Alternative>, ProfileActivationError>)
  ProfileActivationError(Alternative alternative) : value(std::move(alternative)) {}
  ProfileActivationError(StateError error) : value(State{std::move(error)}) {}
  std::string message() const;
};

struct ClearCredentialsError {
  struct Busy {};
  struct State { StateError error; };
  struct RemoveEntry { std::string entry; CredentialError source; };
  struct Update { std::string what; IoError source; };
  std::variant<Busy, State, RemoveEntry, Update> value;
  template <typename Alternative>
    requires(!std::same_as<std::decay_t<Alternative>, ClearCredentialsError>)
  ClearCredentialsError(Alternative alternative) : value(std::move(alternative)) {}
  ClearCredentialsError(StateError error) : value(State{std::move(error)}) {}
  std::string message() const;
};

struct CredentialsPersistError {
  struct SecureStorage { std::string message; };
  struct State { StateError error; };
  struct Write { std::string what; IoError source; };
  std::variant<SecureStorage, State, Write> value;
  template <typename Alternative>
    requires(!std::same_as<std::decay_t<Alternative>, CredentialsPersistError>)
  CredentialsPersistError(Alternative alternative) : value(std::move(alternative)) {}
  CredentialsPersistError(StateError error) : value(State{std::move(error)}) {}
  std::string message() const;
};

}  // namespace ormavel::daemon::store
