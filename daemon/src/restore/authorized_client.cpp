#include "restore/authorized_client.h"

namespace ormavel::daemon::restore {

std::expected<std::optional<core::api::ApiClient>, std::string> signed_in_client(const state::AppState& state) {
  const state::StateFields& f = state.fields();
  // Access token first; each cell is locked only for its copy.
  auto access = f.access_token_cell->get();
  if (!access) return std::optional<core::api::ApiClient>();
  auto refresh = f.refresh_token_cell->get();
  if (!refresh) return std::optional<core::api::ApiClient>();
  if (const auto& built = f.options.client_built) built();
  auto client = core::api::new_api_client(state.config().server.api_url);
  if (!client) return std::unexpected(client.error().message());
  return client->with_tokens(std::move(*access), std::move(*refresh))
      .with_shared_auth(f.access_token_cell, f.refresh_token_cell, f.refresh_lock)
      .with_language(state.preferred_language())
      // The service spends the old refresh token: the new pair is stored at
      // once, so a crash before an operation ends does not sign the device out.
      .with_refresh_listener([state] { state.persist_refreshed_credentials(); });
}

std::expected<core::api::ApiClient, std::string> authenticated_restore_client(const state::AppState& state) {
  auto client = signed_in_client(state);
  if (!client) return std::unexpected(std::move(client.error()));
  if (!*client) return std::unexpected(std::string("Not authenticated"));
  return std::move(**client);
}

std::expected<core::api::ApiClient, std::string> operation_client(const state::AppState& state) {
  auto client = authenticated_restore_client(state);
  if (!client) return client;
  return client->with_cancel(&state.fields().cancel_requested).with_answer_cap(kMaxSmallAnswerBytes);
}

std::string operation_failure(const state::AppState& state, const core::api::ApiError& error) {
  return state.fields().cancel_requested.load() ? std::string("Restore cancelled") : error.message();
}

}  // namespace ormavel::daemon::restore
