/*
 * Builds the name-to-callable table the router dispatches through, one entry per registered
 * handler name. Each entry adapts a RouteCall into the handler's arguments: path parameters by
 * name, the raw query string, or a body decoded by with_body or with_optional_body before the
 * handler runs. Every entry captures its own copy of the state, and the run body and restore
 * options are captured only by the entries that use them. The keys must match the names the route
 * table registers, or those routes fall through to the router's 501.
 */
#include "api/handlers/handlers.h"

#include "api/handlers/auth.h"
#include "api/handlers/settings.h"
#include "api/handlers/status.h"
#include "keys/recovery_phrase.h"
#include "plans/routes.h"
#include "restore/request.h"
#include "snapshots/guide_routes.h"
#include "snapshots/routes.h"

namespace ormavel::daemon::api::handlers {

namespace http = core::http;

RouteHandlers route_handlers(const state::AppState& state, plans::RunBody run, restore::WorkerOptions restore_options) {
  // Routes whose handler needs nothing but the state.
  auto plain = [&state](http::ServerResponse (*handler)(const state::AppState&)) -> RouteHandler {
    // The outer lambda holds state by reference, but the returned callable copies it, so entries
    // do not depend on this function's argument staying alive.
    return [state, handler](const RouteCall&) { return handler(state); };
  };
  RouteHandlers out;
  out.emplace("get_status_handler", plain(get_status_handler));
  out.emplace("sync_status_handler", plain(sync_status_handler));
  out.emplace("prepare_update_handler", plain(prepare_update_handler));
  out.emplace("resume_update_handler", plain(resume_update_handler));
  out.emplace("cancel_operation_handler", plain(cancel_operation_handler));
  // The query goes through unparsed; the handler parses it and answers 400 itself for a bad one.
  out.emplace("get_activity_handler",
              [state](const RouteCall& call) { return get_activity_handler(state, call.query()); });
  out.emplace("get_settings_handler", plain(get_settings_handler));
  out.emplace("update_settings_handler",
              with_body<Settings>([state](const RouteCall&, Settings body) { return update_settings_handler(state, body); }));
  out.emplace("set_language_handler", with_body<PreferredLanguagePayload>([state](const RouteCall&, PreferredLanguagePayload body) {
                return set_language_handler(state, body);
              }));
  // The optional adapter lets the request through without a usable body instead of refusing it,
  // since starting a sign-in needs no fields.
  out.emplace("start_auth_handler", with_optional_body<AuthStartRequest>(
                                        [state](const RouteCall&, std::optional<AuthStartRequest> body) {
                                          return start_auth_handler(state, body);
                                        }));
  out.emplace("poll_auth_handler", with_body<AuthPollRequest>([state](const RouteCall&, AuthPollRequest body) {
                return poll_auth_handler(state, body);
              }));
  out.emplace("cancel_auth_handler", plain(cancel_auth_handler));
  out.emplace("logout_handler", plain(logout_handler));
  out.emplace("auth_callback_handler",
              [state](const RouteCall& call) { return auth_callback_handler(state, call.query()); });
  out.emplace("get_profiles_handler", plain(get_profiles_handler));
  out.emplace("activate_profile_handler",
              with_body<ActivateProfileRequest>([state](const RouteCall&, ActivateProfileRequest body) {
                return activate_profile_handler(state, body);
              }));
  out.emplace("list_snapshots",
              [state](const RouteCall& call) { return snapshots::list_snapshots(state, call.param("id")); });
  out.emplace("browse_snapshot_handler", with_body<BrowseRequest>([state](const RouteCall& call, BrowseRequest body) {
                return snapshots::browse_snapshot_handler(state, call.param("id"), body);
              }));
  out.emplace("delete_snapshot_handler",
              [state](const RouteCall& call) { return snapshots::delete_snapshot_handler(state, call.param("id")); });
  out.emplace("other_device_sets_handler", plain(snapshots::other_device_sets_handler));
  out.emplace("get_guide_handler", plain(snapshots::get_guide_handler));
  out.emplace("set_guide_wizard_handler", with_body<WizardPayload>([state](const RouteCall&, WizardPayload body) {
                return snapshots::set_guide_wizard_handler(state, body);
              }));
  out.emplace("mark_guide_tour_seen_handler", [state](const RouteCall& call) {
    // This route's path parameter is "tour", not "id".
    return snapshots::mark_guide_tour_seen_handler(state, call.param("tour"));
  });
  out.emplace("set_guide_checklist_handler",
              with_body<ChecklistPayload>([state](const RouteCall&, ChecklistPayload body) {
                return snapshots::set_guide_checklist_handler(state, body);
              }));
  out.emplace("restore_handler",
              with_body<restore::RestoreRequest>([state, restore_options](const RouteCall&, restore::RestoreRequest body) {
                return restore::restore_handler(state, body, restore_options);
              }));
  out.emplace("export_recovery_phrase_handler", plain(keys::export_recovery_phrase_handler));
  out.emplace("import_recovery_phrase_handler",
              with_body<ImportRecoveryPhraseRequest>([state](const RouteCall&, ImportRecoveryPhraseRequest body) {
                // The lambda owns its decoded body, so it is moved into the handler rather than
                // copied.
                return keys::import_recovery_phrase_handler(state, std::move(body));
              }));
  out.emplace("list_backup_sets_handler", plain(plans::list_backup_sets_handler));
  out.emplace("create_backup_set_handler",
              with_body<CreateBackupSetData>([state](const RouteCall&, CreateBackupSetData body) {
                return plans::create_backup_set_handler(state, std::move(body));
              }));
  out.emplace("update_backup_set_handler",
              with_body<UpdateBackupSetData>([state](const RouteCall& call, UpdateBackupSetData body) {
                return plans::update_backup_set_handler(state, call.param("id"), std::move(body));
              }));
  out.emplace("delete_backup_set_handler", [state](const RouteCall& call) {
    return plans::delete_backup_set_handler(state, call.param("id"), call.query());
  });
  // Both run routes capture the same run body, so replacing it in tests affects single and run-all
  // runs alike.
  out.emplace("run_backup_set_handler", [state, run](const RouteCall& call) {
    return plans::run_backup_set_handler(state, call.param("id"), run);
  });
  out.emplace("run_all_backup_sets_handler",
              [state, run](const RouteCall&) { return plans::run_all_backup_sets_handler(state, run); });
  out.emplace("pause_backup_set_handler", [state](const RouteCall& call) {
    // Pause passes true and resume false; the returned value is used directly as the status of an
    // empty answer.
    return http::ServerResponse::empty(plans::sync_remote_backup_set(state, call.param("id"), true));
  });
  out.emplace("resume_backup_set_handler", [state](const RouteCall& call) {
    return http::ServerResponse::empty(plans::sync_remote_backup_set(state, call.param("id"), false));
  });
  return out;
}

}  // namespace ormavel::daemon::api::handlers
