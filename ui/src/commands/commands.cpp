// The bodies of the 37 commands and the exact-match table that names them.
#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <utility>

#include <ormavel/ui/version.h>

#include "commands/activity_notices.h"
#include "commands/arguments.h"
#include "commands/daemon_state.h"
#include "commands/dispatcher.h"
#include "commands/path_segment.h"
#include "ormavel/core/json/writer.h"
#include "ormavel/platform/volume_roots.h"
#include "records/activity.h"
#include "records/plans.h"
#include "records/restore.h"
#include "records/settings.h"
#include "records/signin.h"
#include "records/status.h"

namespace ormavel::ui {
namespace {

namespace json = core::json;

// The JSON text of the value is the success form of InvokeOutcome sent back to the web view.
template <class T>
InvokeOutcome reply(const T& value) {
  return json::to_text(value);
}
// Commands with no result answer the JSON text null.
InvokeOutcome unit() { return std::string("null"); }
InvokeOutcome fail(std::string text) { return std::unexpected(std::move(text)); }

// {"key": value} as compact JSON.
template <class T>
std::string one_key_body(std::string_view key, const T& value) {
  // For example, one_key_body("namespace", "work") writes an object whose single member namespace
  // holds "work", in the writer's compact style.
  json::Writer writer(json::Style::Compact);
  writer.begin_object();
  writer.key(key);
  json::Codec<T>::write(writer, value);
  writer.end_object();
  return writer.take();
}

// One request, any 2xx is success and its body is left unread.
InvokeOutcome unit_answer(DaemonResult answer) {
  // A transport failure is checked first, then a non-2xx status through ensure_success. Either
  // error text becomes the rejection.
  if (!answer) return fail(std::move(answer.error()));
  if (auto ok = ensure_success(*answer); !ok) return fail(std::move(ok.error()));
  return unit();
}
InvokeOutcome unit_request(DaemonState& daemon, std::string_view method, std::string_view path) {
  return unit_answer(daemon_request(daemon, method, path));
}
InvokeOutcome unit_request(DaemonState& daemon, std::string_view method, std::string_view path, std::string body) {
  return unit_answer(daemon_request(daemon, method, path, std::nullopt, std::move(body)));
}

// One request whose 2xx body decodes as T and is written again for the web view.
template <class T>
InvokeOutcome record_answer(const DaemonResult& answer) {
  // Fails on a transport error or when the body does not decode as T. A decoded value is written
  // again through T's codec rather than passing the daemon's text through.
  if (!answer) return fail(answer.error());
  auto value = parse_response<T>(*answer);
  if (!value) return fail(std::move(value.error()));
  return reply(*value);
}
template <class T>
InvokeOutcome record_request(DaemonState& daemon, std::string_view method, std::string_view path) {
  return record_answer<T>(daemon_request(daemon, method, path));
}
template <class T>
InvokeOutcome record_request(DaemonState& daemon, std::string_view method, std::string_view path, std::string body) {
  return record_answer<T>(daemon_request(daemon, method, path, std::nullopt, std::move(body)));
}

// Binds name to the expected result and returns its error text from the enclosing body on failure.
// After the macro, *name holds the decoded value.
#define ORMAVEL_ARG(name, expr)                                 \
  auto name = (expr);                                           \
  if (!name) return fail(std::move(name.error()))

using Body = InvokeOutcome (*)(CommandContext&, const Arguments&);

// Status

InvokeOutcome get_status(CommandContext& c, const Arguments&) {
  return record_request<StatusResponse>(c.daemon, "GET", "/api/status");
}

InvokeOutcome sync_status(CommandContext& c, const Arguments&) {
  return record_request<StatusResponse>(c.daemon, "POST", "/api/status/sync");
}

// Sign-in and profiles

InvokeOutcome start_auth(CommandContext& c, const Arguments& args) {
  // An absent addProfile sends add_profile false.
  ORMAVEL_ARG(add_profile, args.optional_boolean("addProfile"));
  return record_request<AuthStartResponse>(c.daemon, "POST", "/api/auth/start",
                                           one_key_body("add_profile", add_profile->value_or(false)));
}

InvokeOutcome poll_auth(CommandContext& c, const Arguments& args) {
  ORMAVEL_ARG(device_code, args.text("deviceCode"));
  auto answer = daemon_request(c.daemon, "POST", "/api/auth/poll", std::nullopt,
                               one_key_body("device_code", *device_code));
  if (!answer) return fail(std::move(answer.error()));
  auto poll = parse_response<AuthPollResponse>(*answer);
  if (!poll) return fail(std::move(poll.error()));
  // The web view never uses the access token; it stays on this side.
  poll->access_token.reset();
  return reply(*poll);
}

InvokeOutcome cancel_auth(CommandContext& c, const Arguments&) {
  return unit_request(c.daemon, "POST", "/api/auth/cancel");
}

InvokeOutcome logout(CommandContext& c, const Arguments&) { return unit_request(c.daemon, "POST", "/api/auth/logout"); }

InvokeOutcome get_profiles(CommandContext& c, const Arguments&) {
  return record_request<std::vector<SubscriberProfile>>(c.daemon, "GET", "/api/profiles");
}

InvokeOutcome activate_profile(CommandContext& c, const Arguments& args) {
  ORMAVEL_ARG(name_space, args.text("namespace"));
  return unit_request(c.daemon, "POST", "/api/profiles/activate", one_key_body("namespace", *name_space));
}

// Settings and language

std::expected<void, std::string> set_start_at_login(StartAtLogin& facility, bool on) {
  return on ? facility.enable() : facility.disable();
}

InvokeOutcome get_settings(CommandContext& c, const Arguments&) {
  auto settings = fetch_settings(c.daemon, c.start_at_login);
  if (!settings) return fail(std::move(settings.error()));
  return reply(*settings);
}

// Reads the current autostart state first, and switches it only when it differs from the requested
// one, before the daemon call. If the PUT then fails after a switch, the previous state is
// restored. For example, previous false and auto_start true enables autostart; a failed PUT
// disables it again. If that also fails, the rejection reads "<PUT error>; autostart could not be
// reverted: <error>".
InvokeOutcome update_settings(CommandContext& c, const Arguments& args) {
  ORMAVEL_ARG(settings, args.record<Settings>("settings"));
  auto previous = c.start_at_login.is_enabled();
  if (!previous) return fail(std::move(previous.error()));
  const bool switched = *previous != settings->auto_start;
  if (switched) {
    if (auto on = set_start_at_login(c.start_at_login, settings->auto_start); !on) return fail(std::move(on.error()));
  }
  auto outcome = unit_request(c.daemon, "PUT", "/api/settings", json::to_text(*settings));
  // When nothing was switched there is nothing to undo, and the daemon's outcome, success or
  // failure, is returned as is.
  if (outcome || !switched) return outcome;
  if (auto back = set_start_at_login(c.start_at_login, *previous); !back) {
    return fail(fmt::format("{}; autostart could not be reverted: {}", outcome.error(), back.error()));
  }
  return outcome;
}

InvokeOutcome set_preferred_language(CommandContext& c, const Arguments& args) {
  ORMAVEL_ARG(language, args.text("preferredLanguage"));
  return unit_request(c.daemon, "PUT", "/api/settings/language", one_key_body("preferred_language", *language));
}

InvokeOutcome set_shell_locale(CommandContext& c, const Arguments& args) {
  ORMAVEL_ARG(locale, args.text("locale"));
  // The locale is applied by the local shell only. No daemon request is made.
  if (auto applied = c.shell.apply_shell_locale(*locale); !applied) return fail(std::move(applied.error()));
  return unit();
}

// Onboarding guide

InvokeOutcome get_guide(CommandContext& c, const Arguments&) {
  return record_request<GuideRecord>(c.daemon, "GET", "/api/guide");
}

InvokeOutcome set_guide_wizard(CommandContext& c, const Arguments& args) {
  ORMAVEL_ARG(wizard, args.text("wizard"));
  return record_request<GuideRecord>(c.daemon, "PUT", "/api/guide/wizard", one_key_body("state", *wizard));
}

InvokeOutcome mark_guide_tour_seen(CommandContext& c, const Arguments& args) {
  ORMAVEL_ARG(tour, args.text("tour"));
  // Only ASCII letters and digits pass, because the id goes into the URL path without encoding.
  // For example, "tour-1" and the empty string are rejected before any request.
  const bool valid = !tour->empty() && std::all_of(tour->begin(), tour->end(), [](char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
  });
  if (!valid) return fail("Invalid tour id: " + *tour);
  return record_request<GuideRecord>(c.daemon, "PUT", "/api/guide/tours/" + *tour);
}

InvokeOutcome set_guide_checklist_dismissed(CommandContext& c, const Arguments& args) {
  ORMAVEL_ARG(dismissed, args.boolean("dismissed"));
  return record_request<GuideRecord>(c.daemon, "PUT", "/api/guide/checklist", one_key_body("dismissed", *dismissed));
}

// Recovery phrase: its words pass through this process only; every buffer that held
// them is wiped before the invocation ends, and no error text carries them.

struct WipedResponse {
  DaemonResult& answer;
  ~WipedResponse() {
    if (answer) wipe(answer->body);
  }
};

InvokeOutcome export_recovery_phrase(CommandContext& c, const Arguments&) {
  auto answer = daemon_request(c.daemon, "GET", "/api/recovery-phrase");
  WipedResponse wiped{answer};
  if (!answer) return fail(std::move(answer.error()));
  auto value = parse_value_response(*answer);
  if (!value) return fail(std::move(value.error()));
  std::vector<std::string> words;
  const auto* object = value->object();
  const auto* list = object != nullptr ? value->find("words") : nullptr;
  // The outcome stays "Invalid response format" unless a words array is present. Non-string
  // elements are skipped, so ["a",1,"b"] replies ["a","b"]. The copies in words and the parsed
  // value are wiped once the reply text exists.
  InvokeOutcome outcome = fail("Invalid response format");
  if (list != nullptr && list->array() != nullptr) {
    for (const auto& element : *list->array()) {
      if (const auto* word = element.string()) words.push_back(*word);
    }
    outcome = reply(words);
    for (auto& word : words) wipe(word);
  }
  wipe(*value);
  return outcome;
}

InvokeOutcome import_recovery_phrase(CommandContext& c, const Arguments& args) {
  ORMAVEL_ARG(phrase, args.text("phrase"));
  // The body is built and the decoded phrase wiped before the request. The body is then moved into
  // the request, and the payload copy is wiped by the Arguments destructor.
  std::string body = one_key_body("phrase", *phrase);
  wipe(*phrase);
  auto answer = daemon_request(c.daemon, "POST", "/api/recovery-phrase", std::nullopt, std::move(body));
  WipedResponse wiped{answer};
  if (!answer) return fail(std::move(answer.error()));
  auto value = parse_value_response(*answer);
  if (!value) return fail(std::move(value.error()));
  const auto* key_id = value->object() != nullptr ? value->find("key_id") : nullptr;
  // Only a string key_id is accepted. Any other shape, or a missing key, gives the generic format
  // error, so no response text reaches the error.
  if (key_id == nullptr || key_id->string() == nullptr) return fail("Invalid response format");
  return reply(*key_id->string());
}

// Activity

InvokeOutcome get_recent_activity(CommandContext& c, const Arguments& args) {
  ORMAVEL_ARG(limit, args.optional_count("limit"));
  // With no limit given, the path is /api/activity?limit=20.
  auto answer = daemon_request(c.daemon, "GET", fmt::format("/api/activity?limit={}", limit->value_or(20)));
  if (!answer) return fail(std::move(answer.error()));
  auto list = parse_response<std::vector<Activity>>(*answer);
  if (!list) return fail(std::move(list.error()));
  // Every id in the list is recorded here, even if the steps below fail. A failed settings read
  // therefore fails the command, and those notices are not offered again.
  auto notices = notices_for_new_activity(*list, current_shell_language());
  if (!notices) return fail(std::move(notices.error()));
  if (!notices->empty()) {
    auto settings_answer = daemon_request(c.daemon, "GET", "/api/settings");
    if (!settings_answer) return fail(std::move(settings_answer.error()));
    auto settings = parse_value_response(*settings_answer);
    if (!settings) return fail(std::move(settings.error()));
    const auto* enabled = settings->find("notifications_enabled");
    // Only a literal true shows notices. An absent key or any other value shows none, and the list
    // is still the reply.
    if (enabled != nullptr && *enabled == json::Value{true}) {
      for (const auto& notice : *notices) {
        // A notice that cannot be shown is reported on stderr and does not fail the command.
        if (auto shown = c.notifier.notify(notice.title, notice.body); !shown) {
          std::fputs(fmt::format("Could not show notification: {}\n", shown.error()).c_str(), stderr);
        }
      }
    }
  }
  return reply(*list);
}

// Application information and updates

InvokeOutcome get_app_info(CommandContext&, const Arguments&) {
  return reply(AppInfo{std::string(build::product_name), std::string(build::version),
                       std::string(build::build_number), std::string(build::full_version), "Proprietary"});
}

// The update commands return whatever the updates facility answers, unchanged.
InvokeOutcome get_update_status(CommandContext& c, const Arguments&) { return c.updates.status(); }
InvokeOutcome check_for_update_now(CommandContext& c, const Arguments&) { return c.updates.check_now(); }
InvokeOutcome install_update(CommandContext& c, const Arguments&) { return c.updates.install(); }

// Backup plans

std::string plan_path(std::string_view id, std::string_view tail = {}) {
  return "/api/backup-sets/" + encode_path_segment(id) + std::string(tail);
}

InvokeOutcome get_backup_sets(CommandContext& c, const Arguments&) {
  return record_request<std::vector<BackupSet>>(c.daemon, "GET", "/api/backup-sets");
}

InvokeOutcome create_backup_set(CommandContext& c, const Arguments& args) {
  ORMAVEL_ARG(data, args.record<CreateBackupSetData>("data"));
  return record_request<BackupSet>(c.daemon, "POST", "/api/backup-sets", json::to_text(*data));
}

InvokeOutcome update_backup_set(CommandContext& c, const Arguments& args) {
  ORMAVEL_ARG(data, args.record<UpdateBackupSetData>("data"));
  // The path takes its id from the record itself, not from a separate argument.
  return record_request<BackupSet>(c.daemon, "PUT", plan_path(data->id), json::to_text(*data));
}

InvokeOutcome delete_backup_set(CommandContext& c, const Arguments& args) {
  ORMAVEL_ARG(id, args.text("id"));
  ORMAVEL_ARG(remote, args.optional_boolean("remote"));
  // An absent remote means true, giving "?remote=true".
  return unit_request(c.daemon, "DELETE", plan_path(*id, remote->value_or(true) ? "?remote=true" : "?remote=false"));
}

InvokeOutcome pause_backup_set(CommandContext& c, const Arguments& args) {
  ORMAVEL_ARG(id, args.text("id"));
  return unit_request(c.daemon, "POST", plan_path(*id, "/pause"));
}

InvokeOutcome resume_backup_set(CommandContext& c, const Arguments& args) {
  ORMAVEL_ARG(id, args.text("id"));
  return unit_request(c.daemon, "POST", plan_path(*id, "/resume"));
}

InvokeOutcome run_backup(CommandContext& c, const Arguments& args) {
  ORMAVEL_ARG(id, args.text("backupSetId"));
  return unit_request(c.daemon, "POST", plan_path(*id, "/run"));
}

// Restore points and restore

InvokeOutcome get_snapshots(CommandContext& c, const Arguments& args) {
  ORMAVEL_ARG(id, args.text("backupSetId"));
  return record_request<std::vector<Snapshot>>(c.daemon, "GET", plan_path(*id, "/snapshots"));
}

InvokeOutcome browse_snapshot(CommandContext& c, const Arguments& args) {
  ORMAVEL_ARG(id, args.text("snapshotId"));
  ORMAVEL_ARG(path, args.text("path"));
  // The browsed path travels in the JSON body, not in the URL. Only the snapshot id is encoded
  // into the path.
  return record_request<std::vector<FileEntry>>(c.daemon, "POST",
                                                "/api/snapshots/" + encode_path_segment(*id) + "/browse",
                                                one_key_body("path", *path));
}

InvokeOutcome start_restore(CommandContext& c, const Arguments& args) {
  ORMAVEL_ARG(request, args.record<RestoreRequest>("request"));
  return unit_request(c.daemon, "POST", "/api/restore", json::to_text(*request));
}

InvokeOutcome delete_snapshot(CommandContext& c, const Arguments& args) {
  ORMAVEL_ARG(id, args.text("snapshotId"));
  return unit_request(c.daemon, "DELETE", "/api/snapshots/" + encode_path_segment(*id));
}

// Answered from the local machine's volume roots, with no daemon request.
InvokeOutcome list_drives(CommandContext&, const Arguments&) { return reply(platform::volume_roots()); }

InvokeOutcome get_other_device_sets(CommandContext& c, const Arguments&) {
  return record_request<std::vector<OtherDeviceSet>>(c.daemon, "GET", "/api/other-device-sets");
}

InvokeOutcome cancel_operation(CommandContext& c, const Arguments&) {
  return unit_request(c.daemon, "POST", "/api/cancel");
}

#undef ORMAVEL_ARG

struct Entry {
  std::string_view name;
  Body body;
};

// The 37 in the type must equal the number of entries. With fewer initializers, the remaining
// slots would be empty-named entries with null bodies. Order does not matter because lookup is a
// linear scan. Names must be unique, since the first match wins.
constexpr std::array<Entry, 37> kCommands = {{
    {"get_status", get_status},
    {"sync_status", sync_status},
    {"start_auth", start_auth},
    {"poll_auth", poll_auth},
    {"cancel_auth", cancel_auth},
    {"logout", logout},
    {"get_profiles", get_profiles},
    {"activate_profile", activate_profile},
    {"get_settings", get_settings},
    {"update_settings", update_settings},
    {"set_preferred_language", set_preferred_language},
    {"set_shell_locale", set_shell_locale},
    {"get_guide", get_guide},
    {"set_guide_wizard", set_guide_wizard},
    {"mark_guide_tour_seen", mark_guide_tour_seen},
    {"set_guide_checklist_dismissed", set_guide_checklist_dismissed},
    {"export_recovery_phrase", export_recovery_phrase},
    {"import_recovery_phrase", import_recovery_phrase},
    {"get_recent_activity", get_recent_activity},
    {"get_app_info", get_app_info},
    {"get_update_status", get_update_status},
    {"check_for_update_now", check_for_update_now},
    {"install_update", install_update},
    {"get_backup_sets", get_backup_sets},
    {"create_backup_set", create_backup_set},
    {"delete_backup_set", delete_backup_set},
    {"pause_backup_set", pause_backup_set},
    {"run_backup", run_backup},
    {"start_restore", start_restore},
    {"delete_snapshot", delete_snapshot},
    {"list_drives", list_drives},
    {"update_backup_set", update_backup_set},
    {"resume_backup_set", resume_backup_set},
    {"get_snapshots", get_snapshots},
    {"browse_snapshot", browse_snapshot},
    {"get_other_device_sets", get_other_device_sets},
    {"cancel_operation", cancel_operation},
}};

const Entry* find_command(std::string_view name) {
  // 6 and 29 are the lengths of the shortest name, "logout", and the longest,
  // "set_guide_checklist_dismissed". Anything outside that range is rejected without a scan.
  // Adding a shorter or longer name requires widening these bounds.
  if (name.size() < 6 || name.size() > 29) return nullptr;
  for (const auto& entry : kCommands) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

}  // namespace

bool is_command_name(std::string_view name) { return find_command(name) != nullptr; }

// An unknown name gives nullopt, kept apart from a known command that failed. The Arguments object
// lives until the body returns, and its destructor then wipes the parsed payload.
std::optional<InvokeOutcome> run_command(CommandContext& context, std::string_view name, std::string_view args_json) {
  const Entry* entry = find_command(name);
  if (entry == nullptr) return std::nullopt;
  Arguments args(entry->name, args_json);
  return entry->body(context, args);
}

}  // namespace ormavel::ui
