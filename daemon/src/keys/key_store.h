// The service's key store: storing one client master key under its id, the
// key-store error of a failed cloud call, the fetch of every stored key, and
// the choice of the key that the most recently backed-up plan uses. Keys are
// never part of a message or a log line. No state; any thread.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "keys/key_store_error.h"
#include "ormavel/core/api/client.h"
#include "ormavel/core/api/error.h"
#include "ormavel/core/crypto/key.h"
#include "state/app_state.h"

namespace ormavel::daemon::keys {

using core::crypto::Key;

inline constexpr std::string_view kRecoveryKeyUnavailable =
    "Recovery key unavailable. Import your recovery phrase before using existing backups.";

// "Could not reach the key store on the server: <error text>", `Unreachable`
// exactly for a connectivity failure.
KeyStoreError key_store_error(const core::api::ApiError& error);

// PUT {base}/keys/{key id} with {"key": Base64 of the key}, on a client of
// its own. Only a 2xx answer whose body is one JSON document (any shape) is
// success: an empty body fails. A missing sign-in is `Failed` "Not
// authenticated", without the prefix.
std::expected<void, KeyStoreError> store_key_on_server(const state::AppState& state, const Key& key);
// The same through the caller's `client`.
std::expected<void, KeyStoreError> store_key_on_server(const core::api::ApiClient& client, const Key& key);

struct ServerKey {
  std::string key_id;  // as the service sent it; never trusted
  Key key;
};

// GET {base}/keys, each "key" the canonical Base64 of exactly 32 bytes; the
// first that is not fails the whole read with `Server` "The server returned
// a malformed master key".
std::expected<std::vector<ServerKey>, core::api::ApiError> read_server_keys(const core::api::ApiClient& client);
// As `read_server_keys`, failures as KeyStoreError.
std::expected<std::vector<ServerKey>, KeyStoreError> fetch_server_keys(const core::api::ApiClient& client);

// Plan records (last restore-point time, key id), walked from the back: the
// first candidate whose id equals a record's key id ends the walk. Every
// record examined is removed from `records`; none when nothing matched.
const Key* find_key_for_latest_plan(std::vector<std::pair<std::string, std::string>>& records,
                                    std::span<const Key> candidates);

}  // namespace ormavel::daemon::keys
