/*
 * Each handler sends one change through the state's guide update and hands the outcome to
 * `answer`, which turns a record into 200 JSON, a missing profile into 409 and any other failure
 * into 500. The read route checks for a profile itself before reading the record.
 */
#include "snapshots/guide_routes.h"

#include "api/router.h"
#include "ormavel/core/json/writer.h"

namespace ormavel::daemon::snapshots {

namespace http = core::http;

namespace {

// Only the NoProfile error kind maps to 409; every other guide error, such as a failed write, maps
// to 500, each with the error's own message.
http::ServerResponse answer(const std::expected<state::GuideRecord, state::GuideUpdateError>& outcome) {
  if (outcome) return api::json_response(200, *outcome);
  const bool no_profile = std::holds_alternative<state::GuideUpdateError::NoProfile>(outcome.error().value);
  return api::json_error(no_profile ? 409 : 500, outcome.error().message());
}

}  // namespace

http::ServerResponse get_guide_handler(const state::AppState& state) {
  // With no active profile the record is not read at all; a NoProfile error is built here so the
  // answer is the same 409 that the update routes give.
  if (!state.active_profile_dir()) return answer(std::unexpected(state::GuideUpdateError{{}}));
  return answer(state.guide_record());
}

http::ServerResponse set_guide_wizard_handler(const state::AppState& state, const api::WizardPayload& payload) {
  return answer(state.update_guide_progress([&](state::GuideRecord& g) { g.wizard = payload.state; }));
}

http::ServerResponse mark_guide_tour_seen_handler(const state::AppState& state, std::string_view tour) {
  // The tour words are those of the record's JSON form.
  auto parsed = core::json::from_text<store::GuideTour>(core::json::quote(tour));
  if (!parsed) return api::invalid_url(parsed.error().message());
  return answer(state.update_guide_progress([&](state::GuideRecord& g) { g.tours_seen.insert(*parsed); }));
}

http::ServerResponse set_guide_checklist_handler(const state::AppState& state, const api::ChecklistPayload& payload) {
  return answer(state.update_guide_progress([&](state::GuideRecord& g) { g.checklist_dismissed = payload.dismissed; }));
}

}  // namespace ormavel::daemon::snapshots
