/*
 * Works with the service's key store: PUT of one key, GET of all keys, mapping of API errors to
 * `KeyStoreError`, and picking the key of the latest plan. Every text copy of key material
 * (Base64, request body, answer body, decoded bytes) is overwritten as soon as it is no longer
 * needed.
 */
#include "keys/key_store.h"

#include <algorithm>

#include "ormavel/core/api/endpoints.h"
#include "ormavel/core/api/wire.h"
#include "ormavel/core/crypto/keys.h"
#include "ormavel/core/encoding.h"
#include "ormavel/core/json/value.h"
#include "ormavel/core/secure_wipe.h"
#include "restore/authorized_client.h"

namespace ormavel::daemon::keys {

namespace {

// Overwrites the characters, then empties the string.
void wipe(std::string& text) {
  core::secure_wipe(text.data(), text.size());
  text.clear();
}

// Overwrites the bytes but keeps the size.
void wipe(core::Bytes& bytes) { core::secure_wipe(bytes.data(), bytes.size()); }

// Base64 is wiped once the body holds it. The body is wiped right after the call, before the
// answer is checked, so it is wiped on failure too. The answer is parsed only to require one JSON
// document; its content is discarded and the body wiped before the parse result is looked at.
std::expected<void, core::api::ApiError> put_key(const core::api::ApiClient& client, const Key& key) {
  std::string encoded = core::base64_encode(key.bytes());
  std::string body = core::json::to_text(core::api::KeyDeposit{encoded});
  wipe(encoded);
  auto answer = core::api::require_success(
      client.api_put(client.url("keys/" + core::api::encode_uri_component(core::crypto::cmk_id(key))), body));
  wipe(body);
  if (!answer) return std::unexpected(answer.error());
  auto parsed = core::api::parse_json_answer<core::json::Value>(*answer);
  wipe(answer->body);
  if (!parsed) return std::unexpected(parsed.error());
  return {};
}

}  // namespace

KeyStoreError key_store_error(const core::api::ApiError& error) {
  return KeyStoreError{core::api::is_connectivity_error(error) ? KeyStoreError::Kind::Unreachable
                                                               : KeyStoreError::Kind::Failed,
                       "Could not reach the key store on the server: " + error.message()};
}

std::expected<void, KeyStoreError> store_key_on_server(const state::AppState& state, const Key& key) {
  auto client = restore::authenticated_restore_client(state);
  // Without a signed-in client the error is `Failed` with that client's own text, not the
  // key-store prefix.
  if (!client) return std::unexpected(KeyStoreError{KeyStoreError::Kind::Failed, std::move(client.error())});
  if (auto stored = put_key(*client, key); !stored) return std::unexpected(key_store_error(stored.error()));
  return {};
}

std::expected<std::vector<ServerKey>, core::api::ApiError> read_server_keys(const core::api::ApiClient& client) {
  auto entries = core::api::list_keys(client);
  if (!entries) return std::unexpected(entries.error());
  std::vector<ServerKey> keys;
  keys.reserve(entries->size());
  std::optional<core::api::ApiError> malformed;
  // After the first malformed entry, later entries are no longer decoded, but every entry's Base64
  // text is still wiped. Decoded bytes are wiped once the `Key` has been built from them.
  for (auto& entry : *entries) {
    if (!malformed) {
      auto bytes = core::base64_decode(entry.key);
      std::optional<Key> key = bytes ? Key::from_bytes(*bytes) : std::nullopt;
      if (bytes) wipe(*bytes);
      if (key) {
        keys.push_back(ServerKey{entry.key_id, std::move(*key)});
      } else {
        malformed = core::api::ApiError::server("The server returned a malformed master key");
      }
    }
    wipe(entry.key);
  }
  if (malformed) return std::unexpected(std::move(*malformed));
  return keys;
}

// The same read on a client built here, with errors mapped through `key_store_error`.
std::expected<std::vector<ServerKey>, KeyStoreError> fetch_server_keys(const state::AppState& state) {
  auto client = restore::authenticated_restore_client(state);
  if (!client) return std::unexpected(KeyStoreError{KeyStoreError::Kind::Failed, std::move(client.error())});
  auto keys = read_server_keys(*client);
  if (!keys) return std::unexpected(key_store_error(keys.error()));
  return std::move(*keys);
}

// Ids are computed once per candidate. Records are popped from the back until one matches: with
// records (t1,"a"),(t2,"b") and a candidate of id "a", "b" is popped without a match, then "a"
// matches and `records` is left empty. The returned pointer points into `candidates` and is valid
// only as long as that storage lives.
const Key* find_key_for_latest_plan(std::vector<std::pair<std::string, std::string>>& records,
                                    std::span<const Key> candidates) {
  // With no candidates, all records are dropped and there is nothing to return.
  if (candidates.empty()) {
    records.clear();
    return nullptr;
  }
  std::vector<std::string> ids;
  ids.reserve(candidates.size());
  for (const Key& key : candidates) ids.push_back(core::crypto::cmk_id(key));
  while (!records.empty()) {
    const std::string key_id = std::move(records.back().second);
    records.pop_back();
    const auto found = std::find(ids.begin(), ids.end(), key_id);
    if (found != ids.end()) return &candidates[static_cast<std::size_t>(found - ids.begin())];
  }
  return nullptr;
}

}  // namespace ormavel::daemon::keys
