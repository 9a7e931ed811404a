// The recovery-phrase routes: GET /api/recovery-phrase answers the 24 words
// of the subscriber's key (obtained through the state's key resolution, so an
// export may create a new subscriber's first key); POST /api/recovery-phrase
// takes a phrase back, stores its key in the key store, then makes it the
// profile's key. Neither phrase nor key reaches a log, an error or an
// activity; buffers that held them are wiped. Errors answer {"error": text}.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "api/request_bodies.h"
#include "ormavel/core/http/server.h"
#include "state/app_state.h"

namespace ormavel::daemon::keys {

// The words of the key `require_master_key` gives, or its error's text.
std::expected<std::vector<std::string>, std::string> export_phrase(const state::AppState& state);
// The imported key's id, or the refusal's text. The key-store request comes
// before any check of the local state.
std::expected<std::string, std::string> import_phrase(const state::AppState& state, std::string_view phrase);

// 401 when signed out, 500 when the key cannot be had; a success records the
// "recovery_phrase_exported" activity and milestone.
core::http::ServerResponse export_recovery_phrase_handler(const state::AppState& state);
// 200 {"key_id": …} or 400 {"error": …}. Wipes the request's phrase.
core::http::ServerResponse import_recovery_phrase_handler(const state::AppState& state,
                                                          api::ImportRecoveryPhraseRequest request);

}  // namespace ormavel::daemon::keys
