/*
 * HTTP handlers for the recovery phrase. Export turns the in-memory master key into words. Import
 * turns words into a key, stores it on the service's key store, and only then installs it locally.
 * Copies of the key, the mnemonic indices and the words are overwritten once they have been used.
 */
#include "keys/recovery_phrase.h"

#include "api/router.h"
#include "keys/key_store.h"
#include "ormavel/core/json/record.h"
#include "ormavel/core/json/value.h"
#include "ormavel/core/recovery/phrase.h"
#include "ormavel/core/secure_wipe.h"

namespace ormavel::daemon::keys {

namespace http = core::http;

namespace {

// The export answer, written to JSON through `json_record` as {"words": [...]}.
struct RecoveryPhraseResponse {
  std::vector<std::string> words;
};

constexpr auto json_record(std::type_identity<RecoveryPhraseResponse>) {
  return core::json::record<RecoveryPhraseResponse>("RecoveryPhraseResponse",
                                                    core::json::field("words", &RecoveryPhraseResponse::words));
}

void wipe(std::string& text) {
  core::secure_wipe(text.data(), text.size());
  text.clear();
}

void wipe(std::vector<std::string>& words) {
  for (auto& w : words) wipe(w);
  words.clear();
}

}  // namespace

std::expected<std::vector<std::string>, std::string> export_phrase(const state::AppState& state) {
  // The copy of the key is emptied right after the mnemonic is built, before its result is
  // checked, so it does not outlive a failure either.
  auto key = state.require_master_key();
  if (!key) return std::unexpected(key.error().message());
  auto mnemonic = core::recovery::mnemonic_from_key(key->bytes());
  *key = Key();
  if (!mnemonic) return std::unexpected(std::string(core::crypto::message(mnemonic.error())));
  auto words = core::recovery::recovery_phrase_words(*mnemonic);
  // Only the indices are wiped here; the returned words are the caller's to wipe.
  core::secure_wipe(mnemonic->indices.data(), sizeof mnemonic->indices);
  return words;
}

std::expected<std::string, std::string> import_phrase(const state::AppState& state, std::string_view phrase) {
  auto key = core::recovery::key_from_recovery_phrase(phrase);
  if (!key) return std::unexpected(std::string(core::crypto::message(key.error())));
  // If storing on the server fails, nothing is installed locally and that failure's text is
  // returned.
  if (auto stored = store_key_on_server(state, *key); !stored) return std::unexpected(std::move(stored.error().text));
  // The string returned by `install_imported_key` becomes the answer's "key_id".
  return state.install_imported_key(*key);
}

http::ServerResponse export_recovery_phrase_handler(const state::AppState& state) {
  if (!state.is_authenticated()) return api::json_error(401, "Authentication is required to export the recovery phrase");
  auto words = export_phrase(state);
  // Every export failure, including a missing key, is answered with 500.
  if (!words) return api::json_error(500, words.error());
  // The activity and the guide milestone are recorded only after a successful export.
  state.record_activity(state::ActivityType::RecoveryPhraseExported, "Recovery phrase exported", {}, std::nullopt);
  state.record_guide_milestone(state::GuideMilestone::RecoveryPhraseExported);
  RecoveryPhraseResponse body{std::move(*words)};
  auto answer = api::json_response(200, body);
  // The answer is already serialised at this point, so the words in `body` can be wiped; the
  // answer itself still carries them.
  wipe(body.words);
  return answer;
}

http::ServerResponse import_recovery_phrase_handler(const state::AppState& state,
                                                    api::ImportRecoveryPhraseRequest request) {
  auto imported = import_phrase(state, request.phrase);
  // The request phrase is wiped whether the import succeeded or not.
  wipe(request.phrase);
  // Any import failure, including one from the server store, is answered with 400.
  if (!imported) return api::json_error(400, imported.error());
  return api::json_response(
      200, core::json::Value(core::json::Value::Object{{"key_id", core::json::Value(std::move(*imported))}}));
}

}  // namespace ormavel::daemon::keys
