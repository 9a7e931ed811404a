// Accounts, sign-in, tokens, backup sets, restore points, keys, policies and
// device events. Chunks, storage, manifests and restore are in
// cloud_model_data.cpp.
#include "ormavel/cloudsim/cloud_model.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "model_state.h"
#include "ormavel/core/encoding.h"
#include "ormavel/core/random.h"

namespace ormavel::cloudsim {
namespace {

// Eight letters from these 20 consonants make user codes shaped like "BCDF-GHJK".
constexpr std::string_view kUserCodeAlphabet = "BCDFGHJKLMNPQRSTVWXZ";
constexpr std::string_view kTokenAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// A poll_status given here is rendered as the body's "status" field, which the sign-in poller
// reads.
ServiceError device_error(int status, std::string code, std::string message,
                          std::string poll_status = {}) {
  return {status, std::move(code), std::move(message), std::move(poll_status)};
}

// Only these three statuses are final; "uploading" and any other status can still change.
bool is_final(std::string_view status) {
  return status == "completed" || status == "skipped" || status == "failed";
}

// The key id is copied only when it is non-empty. The device block appears only while the set's
// device still exists.
api::BackupSet view_of(const ModelState& state, const std::string& id, const BackupSet& set) {
  api::BackupSet view;
  view.id = id;
  view.device_id = set.device_id;
  view.name = set.fields.name;
  view.paths = set.fields.paths;
  view.exclude_patterns = set.fields.exclude_patterns;
  view.schedule = set.fields.schedule;
  view.retention = set.fields.retention;
  view.status = set.status;
  if (!set.fields.encryption.client_master_key_id.empty()) {
    view.client_master_key_id = set.fields.encryption.client_master_key_id;
  }
  view.org_policy_id = set.fields.org_policy_id;
  view.org_policy_version = set.fields.org_policy_version;
  if (const auto device = state.devices.find(set.device_id); device != state.devices.end()) {
    const api::DeviceStartRequest& registration = device->second.registration;
    view.device = api::BackupSetDevice{set.device_id, registration.device_name,
                                       registration.device_name, registration.platform};
  }
  // The latest restore point is the first of the listing (latest start); the
  // last backup time is the latest end of a completed one.
  const RestorePoint* latest = nullptr;
  std::string latest_id;
  for (const auto& [point_id, point] : state.restore_points) {
    if (point.set_id != id) continue;
    // Start times are compared as they are stored, and equal starts are broken by the larger id.
    // For example, of two points with the same start and ids "a" and "b", "b" is the latest.
    if (latest == nullptr || point.request.start_time > latest->request.start_time ||
        (point.request.start_time == latest->request.start_time && point_id > latest_id)) {
      latest = &point;
      latest_id = point_id;
    }
    // last_snapshot_at is the largest end_time among completed points. Points without an end_time
    // or with another status never set it.
    if (point.status == "completed" && point.end_time &&
        (!view.last_snapshot_at || *point.end_time > *view.last_snapshot_at)) {
      view.last_snapshot_at = point.end_time;
    }
  }
  if (latest != nullptr) {
    view.last_snapshot = api::BackupSetLastSnapshot{latest_id, latest->status,
                                                    latest->request.start_time, latest->end_time};
  }
  return view;
}

api::Snapshot view_of(const std::string& id, const RestorePoint& point) {
  return api::Snapshot{id,
                       point.set_id,
                       point.request.local_snapshot_id,
                       point.request.snapshot_type,
                       point.status,
                       point.request.start_time,
                       point.end_time,
                       rfc3339(point.immutable_until),
                       point.stats};
}

// Newest first: descending start time, then descending id.
bool newer(const std::pair<std::string_view, std::string_view>& a,
           const std::pair<std::string_view, std::string_view>& b) {
  // Pairs compare by start time first, then by id. Reversing the order puts the newest first,
  // matching the tie-break in the set view.
  return a > b;
}

}  // namespace

std::string rfc3339(WallTime time) {
  // Floors to whole seconds, so a time at 12:00:05.9 renders as 12:00:05+00:00.
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}+00:00", std::chrono::floor<std::chrono::seconds>(time));
}

ServiceError snapshot_finished() {
  return errors::conflict("snapshot_finished", "The snapshot is already finished.");
}

// Exactly 64 characters, all lowercase hex; any uppercase letter fails.
bool is_lower_hex_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// An unknown token and an expired one both fail as unauthenticated; only the message tells them
// apart. A token counts as expired from its expires_at onwards.
Result<Caller> ModelState::caller(std::string_view access_token, WallTime now) const {
  const auto session = access_tokens.find(std::string(access_token));
  if (session == access_tokens.end()) return std::unexpected(errors::unauthenticated());
  if (now >= session->second.expires_at) {
    return std::unexpected(errors::unauthenticated("The access token has expired."));
  }
  // at() assumes the session's device still exists; sessions are only created for devices from
  // approve_device.
  const Device& device = devices.at(session->second.device_id);
  return Caller{session->second.device_id, device.user_id, device.subscriber_id};
}

Result<ModelState::PointAccess> ModelState::restore_point_for(std::string_view access_token,
                                                              std::string_view id, WallTime now) {
  auto found_caller = caller(access_token, now);
  if (!found_caller) return std::unexpected(found_caller.error());
  const auto point = restore_points.find(std::string(id));
  // A point in another subscriber's set answers the same not_found as a missing one, so the two
  // cases look alike to the caller.
  if (point == restore_points.end() ||
      sets.at(point->second.set_id).subscriber_id != found_caller->subscriber_id) {
    return std::unexpected(errors::not_found("Snapshot"));
  }
  return PointAccess{std::move(*found_caller), &point->second};
}

Result<ModelState::SetAccess> ModelState::set_for(std::string_view access_token,
                                                  std::string_view id, WallTime now) {
  auto found_caller = caller(access_token, now);
  if (!found_caller) return std::unexpected(found_caller.error());
  const auto set = sets.find(std::string(id));
  // A set marked "deleted" also answers not_found, although it stays in the map.
  if (set == sets.end() || set->second.subscriber_id != found_caller->subscriber_id ||
      set->second.status == "deleted") {
    return std::unexpected(errors::not_found("Backup set"));
  }
  return SetAccess{std::move(*found_caller), &set->first, &set->second};
}

Result<ModelState::SetAccess> ModelState::writable_set_for(std::string_view access_token,
                                                           std::string_view id, WallTime now) {
  auto access = set_for(access_token, id, now);
  if (!access) return access;
  // Checks run in order: not found, then forbidden for another device's set, then subscription
  // required.
  if (access->set->device_id != access->caller.device_id) {
    return std::unexpected(errors::forbidden("The backup set belongs to another device."));
  }
  if (!subscribers.at(access->caller.subscriber_id).setup.subscription_active) {
    return std::unexpected(errors::subscription_required());
  }
  return access;
}

const std::string& ModelState::key_id_of(const RestorePoint& point) const {
  return sets.at(point.set_id).fields.encryption.client_master_key_id;
}

void ModelState::push_event(Device& device, std::string event,
                            std::optional<core::json::Value> payload) {
  // next_event_id is one counter for all devices, so each device's events carry strictly
  // increasing ids that poll cursors can compare.
  device.events.push_back(api::PollEvent{next_event_id++, std::move(event), std::move(payload)});
}

void ModelState::tell_devices(const std::string& subscriber_id, const std::string& event) {
  for (auto& [id, device] : devices) {
    // Each of the subscriber's devices gets the event without a payload.
    if (device.subscriber_id == subscriber_id) push_event(device, event, std::nullopt);
  }
}

std::string ModelState::signed_url(const UrlSigner& signer, std::string_view method,
                                   std::string_view chunk_id, WallTime expires) const {
  // Joins the public base with the signer's "{path}?expires=...&signature=..." for
  // kStoragePathPrefix plus the chunk id. The signature therefore covers the storage path only,
  // not the base.
  return options.public_base_url +
         signer.sign(method, fmt::format("{}{}", kStoragePathPrefix, chunk_id), expires);
}

CloudModel::CloudModel(core::Clock& clock, ModelOptions options)
    : clock_(clock), state_(std::make_unique<ModelState>()) {
  state_->options = std::move(options);
}

CloudModel::~CloudModel() = default;

void CloudModel::reserve_bodies(std::size_t bytes) {
  // Does nothing when bodies are not kept. No model lock is taken, because BodyStore guards itself
  // with its own mutex.
  if (state_->options.keep_chunk_bodies) state_->bodies.reserve(bytes);
}

void CloudModel::set_public_base_url(std::string url) {
  std::lock_guard lock(mutex_);
  state_->options.public_base_url = std::move(url);
}

void CloudModel::set_immutability(std::chrono::seconds duration) {
  std::lock_guard lock(mutex_);
  state_->options.immutability = duration;
}

// ---- accounts ----

std::string CloudModel::add_subscriber(SubscriberSetup setup) {
  std::lock_guard lock(mutex_);
  std::string id = core::uuid_v4();
  // A new subscriber starts with 0 used bytes.
  state_->subscribers[id] = Subscriber{std::move(setup), 0};
  return id;
}

std::string CloudModel::add_user(std::string email, std::string name, std::string subscriber_id) {
  std::lock_guard lock(mutex_);
  // User ids are decimal text drawn from next_sequence, the same counter that numbers backup sets.
  std::string id = std::to_string(state_->next_sequence++);
  state_->users[id] = api::User{api::IdText{id}, std::move(email), std::move(name)};
  state_->user_subscriber[id] = std::move(subscriber_id);
  return id;
}

bool CloudModel::set_subscription(const std::string& subscriber_id, SubscriberSetup setup) {
  std::lock_guard lock(mutex_);
  ModelState& s = *state_;
  const auto subscriber = s.subscribers.find(subscriber_id);
  // Returns false for an unknown subscriber. Otherwise the whole setup is replaced and the
  // subscriber's devices are told.
  if (subscriber == s.subscribers.end()) return false;
  subscriber->second.setup = std::move(setup);
  s.tell_devices(subscriber_id, "subscription.changed");
  return true;
}

// ---- device sign-in ----

Result<api::LaravelStartResponse> CloudModel::start_device_auth(
    const api::DeviceStartRequest& request) {
  // Checked before the lock is taken; this refusal uses 422 "invalid_request" rather than the
  // generic invalid error.
  if (request.device_name.empty() || request.hardware_fingerprint.empty()) {
    return std::unexpected(device_error(422, "invalid_request",
                                        "The device name and hardware fingerprint are required."));
  }
  std::lock_guard lock(mutex_);
  ModelState& s = *state_;
  const std::string device_code = core::random_string(40, kTokenAlphabet);
  const std::string letters = core::random_string(8, kUserCodeAlphabet);
  const std::string user_code = letters.substr(0, 4) + "-" + letters.substr(4);
  // The sign-in is keyed by the long device code and lapses device_code_lifetime after now; it
  // starts out pending.
  s.sign_ins[device_code] = SignIn{user_code,
                                   request,
                                   clock_.wall_now() + s.options.device_code_lifetime,
                                   SignIn::Phase::Pending,
                                   {}};
  // expires_in is the lifetime's count in its own units, sent as a double.
  return api::LaravelStartResponse{device_code, user_code,
                                   s.options.public_base_url + "/activate",
                                   static_cast<double>(s.options.device_code_lifetime.count()),
                                   s.options.poll_interval_seconds};
}

Result<api::LaravelPollResponse> CloudModel::poll_device_auth(
    const api::DevicePollRequest& request) {
  std::lock_guard lock(mutex_);
  ModelState& s = *state_;
  const auto found = s.sign_ins.find(request.device_code);
  if (found == s.sign_ins.end()) {
    return std::unexpected(
        device_error(400, "invalid_grant", "The device code is not known to the service."));
  }
  SignIn& sign_in = found->second;
  const WallTime now = clock_.wall_now();
  // Expiry is checked before the phase, so a denied code that has lapsed answers 410 "expired"
  // rather than "denied".
  if (now >= sign_in.expires_at) {
    return std::unexpected(
        device_error(410, "expired_token", "The device code has expired.", "expired"));
  }
  if (sign_in.phase == SignIn::Phase::Denied) {
    return std::unexpected(
        device_error(403, "access_denied", "The sign-in was denied by the user.", "denied"));
  }
  // A pending poll answers only the status, with no tokens.
  if (sign_in.phase == SignIn::Phase::Pending) {
    api::LaravelPollResponse pending;
    pending.status = "pending";
    return pending;
  }

  // An approved code stays valid until it lapses; each poll opens a session.
  const Device& device = s.devices.at(sign_in.device_id);
  const Subscriber& subscriber = s.subscribers.at(device.subscriber_id);
  api::LaravelPollResponse answer;
  answer.status = "approved";
  answer.device_id = sign_in.device_id;
  answer.access_token = core::random_string(48, kTokenAlphabet);
  answer.refresh_token = core::random_string(48, kTokenAlphabet);
  s.access_tokens[*answer.access_token] =
      Session{sign_in.device_id, now + s.options.access_token_lifetime};
  s.refresh_tokens[*answer.refresh_token] =
      Session{sign_in.device_id, now + s.options.refresh_token_lifetime};
  answer.user = s.users.at(device.user_id);
  // organization_id is filled only for organization subscribers, while subscriber is filled for
  // both types.
  if (subscriber.setup.type == "organization") answer.organization_id = device.subscriber_id;
  answer.subscriber = api::SubscriberRef{subscriber.setup.type, api::IdText{device.subscriber_id}};
  return answer;
}

Result<void> CloudModel::approve_device(std::string_view user_code, std::string_view user_id) {
  std::lock_guard lock(mutex_);
  ModelState& s = *state_;
  const WallTime now = clock_.wall_now();
  const auto user = s.user_subscriber.find(std::string(user_id));
  // An unknown user fails before any sign-in is looked at.
  if (user == s.user_subscriber.end()) return std::unexpected(errors::not_found("User"));
  for (auto& [code, sign_in] : s.sign_ins) {
    // Only a pending, unexpired sign-in with this user code is approved, and the first such one in
    // map order.
    if (sign_in.user_code != user_code || sign_in.phase != SignIn::Phase::Pending ||
        now >= sign_in.expires_at) {
      continue;
    }
    // A computer that signs in again to the same subscriber keeps its device.
    std::string device_id;
    // A device matches on both subscriber and hardware fingerprint. If several match, the last one
    // in map order is reused.
    for (const auto& [id, device] : s.devices) {
      if (device.subscriber_id == user->second &&
          device.registration.hardware_fingerprint == sign_in.request.hardware_fingerprint) {
        device_id = id;
      }
    }
    if (device_id.empty()) {
      device_id = core::uuid_v4();
      // A new device belongs to the approving user's subscriber and starts with no events.
      s.devices[device_id] = Device{user->second, std::string(user_id), sign_in.request, {}};
    } else {
      Device& device = s.devices[device_id];
      // A reused device takes the approving user and the newest registration details.
      device.user_id = std::string(user_id);
      device.registration = sign_in.request;
    }
    sign_in.phase = SignIn::Phase::Approved;
    sign_in.device_id = device_id;
    return {};
  }
  return std::unexpected(errors::not_found("Pending sign-in"));
}

Result<void> CloudModel::deny_device(std::string_view user_code) {
  std::lock_guard lock(mutex_);
  const WallTime now = clock_.wall_now();
  // Follows the same rule as approval: codes already approved, denied or lapsed are reported as
  // not found.
  for (auto& [code, sign_in] : state_->sign_ins) {
    if (sign_in.user_code == user_code && sign_in.phase == SignIn::Phase::Pending &&
        now < sign_in.expires_at) {
      sign_in.phase = SignIn::Phase::Denied;
      return {};
    }
  }
  return std::unexpected(errors::not_found("Pending sign-in"));
}

Result<api::Tokens> CloudModel::refresh_tokens(const api::RefreshRequest& request) {
  std::lock_guard lock(mutex_);
  ModelState& s = *state_;
  const WallTime now = clock_.wall_now();
  const auto found = s.refresh_tokens.find(request.refresh_token);
  // Unknown and expired refresh tokens both answer 401 "invalid_grant".
  if (found == s.refresh_tokens.end() || now >= found->second.expires_at) {
    return std::unexpected(
        ServiceError{401, "invalid_grant", "The refresh token is invalid or has expired.", {}});
  }
  const std::string device_id = found->second.device_id;
  // The used refresh token is erased, so each refresh token works only once. Access tokens issued
  // earlier stay valid until they expire.
  s.refresh_tokens.erase(found);
  api::Tokens pair{core::random_string(48, kTokenAlphabet), core::random_string(48, kTokenAlphabet)};
  s.access_tokens[pair.access_token] = Session{device_id, now + s.options.access_token_lifetime};
  s.refresh_tokens[pair.refresh_token] = Session{device_id, now + s.options.refresh_token_lifetime};
  return pair;
}

Result<Caller> CloudModel::authenticate(std::string_view access_token) const {
  std::lock_guard lock(mutex_);
  // Takes the lock around caller(), so authentication sees a consistent state.
  return state_->caller(access_token, clock_.wall_now());
}

Result<api::DeviceContextResponse> CloudModel::device_context(
    std::string_view access_token) const {
  std::lock_guard lock(mutex_);
  const ModelState& s = *state_;
  const auto caller = s.caller(access_token, clock_.wall_now());
  if (!caller) return std::unexpected(caller.error());
  const Subscriber& subscriber = s.subscribers.at(caller->subscriber_id);
  const api::User& user = s.users.at(caller->user_id);
  api::DeviceContextResponse context;
  context.device = api::DeviceContextDevice{caller->device_id};
  context.user = api::DeviceContextUser{user.id, user.email, user.name};
  context.subscriber = api::DeviceContextSubscriber{subscriber.setup.type, subscriber.setup.name,
                                                    api::IdText{caller->subscriber_id}};
  // The organization block exists only for organization subscribers; the subscription block is
  // always filled.
  if (subscriber.setup.type == "organization") {
    context.organization = api::DeviceContextOrganization{
        caller->subscriber_id, subscriber.setup.name, subscriber.setup.quota_bytes};
  }
  context.subscription = api::DeviceContextSubscription{
      subscriber.setup.quota_bytes, subscriber.used_bytes, subscriber.setup.retention_days_min,
      subscriber.setup.retention_days_max};
  return context;
}

// ---- backup sets ----

Result<std::vector<api::BackupSet>> CloudModel::list_backup_sets(std::string_view access_token,
                                                                 SetScope scope) const {
  std::lock_guard lock(mutex_);
  const ModelState& s = *state_;
  const auto caller = s.caller(access_token, clock_.wall_now());
  if (!caller) return std::unexpected(caller.error());
  // Sorting by sequence lists sets in creation order. Sets marked "deleted" are included, because
  // only the subscriber and scope filter them.
  std::vector<std::pair<std::uint64_t, std::string>> order;
  for (const auto& [id, set] : s.sets) {
    if (set.subscriber_id != caller->subscriber_id) continue;
    if (scope == SetScope::Device && set.device_id != caller->device_id) continue;
    order.emplace_back(set.sequence, id);
  }
  std::sort(order.begin(), order.end());
  std::vector<api::BackupSet> views;
  for (const auto& [sequence, id] : order) views.push_back(view_of(s, id, s.sets.at(id)));
  return views;
}

Result<api::BackupSet> CloudModel::create_backup_set(std::string_view access_token,
                                                     const api::CreateRemoteBackupSet& request) {
  std::lock_guard lock(mutex_);
  ModelState& s = *state_;
  const auto caller = s.caller(access_token, clock_.wall_now());
  if (!caller) return std::unexpected(caller.error());
  // Checks run in order: active subscription, own device, name, then master key id.
  if (!s.subscribers.at(caller->subscriber_id).setup.subscription_active) {
    return std::unexpected(errors::subscription_required());
  }
  if (request.device_id != caller->device_id) {
    return std::unexpected(errors::forbidden("A backup set can only be created for this device."));
  }
  if (request.name.empty()) return std::unexpected(errors::invalid("The name is required."));
  if (request.encryption.client_master_key_id.empty()) {
    return std::unexpected(errors::invalid("The client master key id is required."));
  }
  const std::string id = core::uuid_v4();
  BackupSet& set = s.sets[id];
  // A new set starts "active" and takes the next sequence, which fixes its place in listings.
  set = BackupSet{caller->subscriber_id, caller->device_id, request, "active", s.next_sequence++};
  return view_of(s, id, set);
}

Result<api::BackupSet> CloudModel::update_backup_set(std::string_view access_token,
                                                     std::string_view set_id,
                                                     const api::UpdateRemoteBackupSet& changes) {
  std::lock_guard lock(mutex_);
  ModelState& s = *state_;
  const auto access = s.writable_set_for(access_token, set_id, clock_.wall_now());
  if (!access) return std::unexpected(access.error());
  BackupSet& set = *access->set;
  // Both checks come before any field changes, so a refused update leaves the set as it was.
  if (changes.status && *changes.status != "active" && *changes.status != "paused") {
    return std::unexpected(errors::invalid("The status must be active or paused."));
  }
  if (changes.name && changes.name->empty()) {
    return std::unexpected(errors::invalid("The name is required."));
  }
  if (changes.name) set.fields.name = *changes.name;
  if (changes.paths) set.fields.paths = *changes.paths;
  if (changes.exclude_patterns) set.fields.exclude_patterns = *changes.exclude_patterns;
  if (changes.schedule) set.fields.schedule = *changes.schedule;
  // retention and the policy fields are stored as optionals, not unwrapped.
  if (changes.retention) set.fields.retention = changes.retention;
  if (changes.status) set.status = *changes.status;
  if (changes.org_policy_id) set.fields.org_policy_id = changes.org_policy_id;
  if (changes.org_policy_version) set.fields.org_policy_version = changes.org_policy_version;
  return view_of(s, *access->id, set);
}

Result<void> CloudModel::delete_backup_set(std::string_view access_token, std::string_view set_id) {
  std::lock_guard lock(mutex_);
  ModelState& s = *state_;
  const WallTime now = clock_.wall_now();
  // set_for rather than writable_set_for: any device of the subscriber may delete a set, even
  // without an active subscription.
  const auto access = s.set_for(access_token, set_id, now);
  if (!access) return std::unexpected(access.error());
  const std::string& id = *access->id;
  // A single point still under immutability refuses the whole delete, and nothing is removed.
  for (const auto& [point_id, point] : s.restore_points) {
    if (point.set_id == id && now < point.immutable_until) {
      return std::unexpected(errors::conflict(
          "snapshots_protected", "The backup set holds snapshots that are still immutable."));
    }
  }
  // The set stays listed as "deleted" so that devices do not adopt it again.
  access->set->status = "deleted";
  // Files are removed before points because this predicate looks up each file's point with at().
  std::erase_if(s.files, [&](const auto& file) {
    return s.restore_points.at(file.second.snapshot_id).set_id == id;
  });
  std::erase_if(s.restore_points, [&](const auto& point) { return point.second.set_id == id; });
  return {};
}

// ---- restore points ----

Result<api::CreateSnapshotResponse> CloudModel::create_restore_point(
    std::string_view access_token, std::string_view set_id,
    const api::CreateSnapshotRequest& request) {
  std::lock_guard lock(mutex_);
  ModelState& s = *state_;
  const WallTime now = clock_.wall_now();
  const auto access = s.writable_set_for(access_token, set_id, now);
  if (!access) return std::unexpected(access.error());
  const std::string& set = *access->id;
  if (request.local_snapshot_id.empty() || request.start_time.empty()) {
    return std::unexpected(errors::invalid("The local snapshot id and start time are required."));
  }
  // Creation is idempotent per set and local snapshot id: a repeat returns the existing point and
  // its current status without making a new one.
  for (const auto& [id, point] : s.restore_points) {
    if (point.set_id == set && point.request.local_snapshot_id == request.local_snapshot_id) {
      return api::CreateSnapshotResponse{id, point.status, rfc3339(point.immutable_until)};
    }
  }
  const std::string id = core::uuid_v4();
  RestorePoint& point = s.restore_points[id];
  point.set_id = set;
  point.request = request;
  // Now is floored to seconds before the immutability is added. For example, now at 10.7 s with 30
  // s immutability gives 40 s; with immutability 0 the point is deletable at once.
  point.immutable_until = std::chrono::floor<std::chrono::seconds>(now) + s.options.immutability;
  return api::CreateSnapshotResponse{id, point.status, rfc3339(point.immutable_until)};
}

Result<void> CloudModel::finish_restore_point(std::string_view access_token,
                                              std::string_view snapshot_id,
                                              const api::FinishSnapshotRequest& request) {
  std::lock_guard lock(mutex_);
  ModelState& s = *state_;
  const auto access = s.restore_point_for(access_token, snapshot_id, clock_.wall_now());
  if (!access) return std::unexpected(access.error());
  RestorePoint& point = *access->point;
  const std::string& status = request.status;
  // Only "uploading" and the three final statuses are accepted.
  if (status != "uploading" && !is_final(status)) {
    return std::unexpected(
        errors::invalid("The status must be uploading, completed, skipped or failed."));
  }
  // A final point refuses every further status change, whether to a final status or back to
  // "uploading".
  if (is_final(point.status)) {
    return std::unexpected(snapshot_finished());
  }
  // "completed" needs a registered manifest; "skipped" and "failed" do not.
  if (status == "completed" && !point.manifest) {
    return std::unexpected(
        errors::conflict("manifest_required", "A snapshot completes only after its manifest."));
  }
  point.status = status;
  // Only the fields the request carries overwrite the stored ones.
  if (request.end_time) point.end_time = request.end_time;
  if (request.stats) point.stats = *request.stats;
  if (request.error_message) point.error_message = request.error_message;
  return {};
}

Result<void> CloudModel::heartbeat(std::string_view access_token, std::string_view snapshot_id) {
  std::lock_guard lock(mutex_);
  ModelState& s = *state_;
  const WallTime now = clock_.wall_now();
  const auto access = s.restore_point_for(access_token, snapshot_id, now);
  if (!access) return std::unexpected(access.error());
  RestorePoint& point = *access->point;
  if (is_final(point.status)) {
    return std::unexpected(snapshot_finished());
  }
  // A heartbeat only records the time; final points refuse it.
  point.last_heartbeat = now;
  return {};
}

Result<api::Snapshot> CloudModel::get_restore_point(std::string_view access_token,
                                                    std::string_view snapshot_id) const {
  std::lock_guard lock(mutex_);
  ModelState& s = *state_;
  const auto access = s.restore_point_for(access_token, snapshot_id, clock_.wall_now());
  if (!access) return std::unexpected(access.error());
  RestorePoint& point = *access->point;
  return view_of(std::string(snapshot_id), point);
}

Result<std::vector<api::Snapshot>> CloudModel::list_restore_points(
    std::string_view access_token, std::string_view set_id, const PageRequest& page) const {
  std::lock_guard lock(mutex_);
  ModelState& s = *state_;
  const auto access = s.set_for(access_token, set_id, clock_.wall_now());
  if (!access) return std::unexpected(access.error());
  // Limit 0 is refused, and before and before_id must come together or not at all.
  if (page.limit == 0) return std::unexpected(errors::invalid("The limit must be at least 1."));
  if (page.before.has_value() != page.before_id.has_value()) {
    return std::unexpected(errors::invalid("before and before_id are given together."));
  }
  std::vector<std::pair<std::string_view, std::string_view>> keys;
  for (const auto& [id, point] : s.restore_points) {
    if (point.set_id != *access->id) continue;
    const std::pair<std::string_view, std::string_view> key{point.request.start_time, id};
    // The cursor is exclusive. With before "T5" and before_id "b", points ("T5","a") and
    // ("T4","z") stay, while ("T5","b") and ("T5","c") go.
    if (page.before && !newer({*page.before, *page.before_id}, key)) continue;
    keys.push_back(key);
  }
  std::sort(keys.begin(), keys.end(), newer);
  // The page holds at most min(limit, 100) points: a limit of 500 still yields at most 100.
  keys.resize(std::min<std::size_t>(keys.size(), std::min<std::uint32_t>(page.limit, 100)));
  std::vector<api::Snapshot> views;
  for (const auto& [start, id] : keys) {
    views.push_back(view_of(std::string(id), s.restore_points.at(std::string(id))));
  }
  return views;
}

Result<void> CloudModel::delete_restore_point(std::string_view access_token,
                                              std::string_view snapshot_id) {
  std::lock_guard lock(mutex_);
  ModelState& s = *state_;
  const WallTime now = clock_.wall_now();
  const auto access = s.restore_point_for(access_token, snapshot_id, now);
  if (!access) return std::unexpected(access.error());
  RestorePoint& point = *access->point;
  // Deletion is refused while now is before immutable_until, with that time in the message.
  if (now < point.immutable_until) {
    return std::unexpected(errors::conflict(
        "snapshot_immutable",
        fmt::format("The snapshot is immutable until {}.", rfc3339(point.immutable_until))));
  }
  // Files go before the point itself, as in deleting a set.
  std::erase_if(s.files, [&](const auto& file) { return file.second.snapshot_id == snapshot_id; });
  s.restore_points.erase(std::string(snapshot_id));
  return {};
}

// ---- key store ----

Result<std::vector<api::Entry>> CloudModel::list_keys(std::string_view access_token) const {
  std::lock_guard lock(mutex_);
  const ModelState& s = *state_;
  const auto caller = s.caller(access_token, clock_.wall_now());
  if (!caller) return std::unexpected(caller.error());
  std::vector<api::Entry> entries;
  // A subscriber that never deposited a key gets an empty list, not an error.
  if (const auto keys = s.keys.find(caller->subscriber_id); keys != s.keys.end()) {
    for (const auto& [id, key] : keys->second) entries.push_back(api::Entry{id, key});
  }
  return entries;
}

Result<api::Entry> CloudModel::put_key(std::string_view access_token, std::string_view key_id,
                                       const api::KeyDeposit& deposit) {
  std::lock_guard lock(mutex_);
  ModelState& s = *state_;
  const auto caller = s.caller(access_token, clock_.wall_now());
  if (!caller) return std::unexpected(caller.error());
  if (key_id.empty()) return std::unexpected(errors::invalid("The key id is required."));
  const std::string& key_base64 = deposit.key;
  const auto decoded = core::base64_decode(key_base64);
  // The text must decode to exactly 32 bytes; any other length is refused.
  if (!decoded || decoded->size() != 32) {
    return std::unexpected(errors::invalid("The key must be the Base64 form of 32 bytes."));
  }
  auto& keys = s.keys[caller->subscriber_id];
  // Storing the same text under the same id again succeeds and returns the stored entry. Only
  // different text under an existing id is refused.
  const auto [slot, inserted] = keys.try_emplace(std::string(key_id), key_base64);
  // A deposited key is never replaced: backups encrypted with it need it.
  if (!inserted && slot->second != key_base64) {
    return std::unexpected(
        errors::conflict("key_conflict", "Another key is already stored under this id."));
  }
  return api::Entry{slot->first, slot->second};
}

// ---- organisation policies and device events ----

bool CloudModel::put_org_policy(api::OrgPolicy policy) {
  std::lock_guard lock(mutex_);
  ModelState& s = *state_;
  const auto org = s.subscribers.find(policy.organization_id);
  // Returns false for an unknown subscriber or one that is not an organization.
  if (org == s.subscribers.end() || org->second.setup.type != "organization") return false;
  // A policy without an id gets a fresh one, and version 0 becomes 1. An existing id is replaced
  // whole.
  if (policy.id.empty()) policy.id = core::uuid_v4();
  if (policy.version == 0) policy.version = 1;
  s.tell_devices(policy.organization_id, "policies.invalidated");
  s.policies[policy.id] = std::move(policy);
  return true;
}

bool CloudModel::remove_org_policy(std::string_view policy_id) {
  std::lock_guard lock(mutex_);
  ModelState& s = *state_;
  const auto found = s.policies.find(std::string(policy_id));
  if (found == s.policies.end()) return false;
  // Devices are told before the policy goes, while its organization id can still be read from it.
  s.tell_devices(found->second.organization_id, "policies.invalidated");
  s.policies.erase(found);
  return true;
}

Result<api::OrgPoliciesResponse> CloudModel::org_policies(std::string_view access_token) const {
  std::lock_guard lock(mutex_);
  const ModelState& s = *state_;
  const auto caller = s.caller(access_token, clock_.wall_now());
  if (!caller) return std::unexpected(caller.error());
  api::OrgPoliciesResponse policies;
  for (const auto& [id, policy] : s.policies) {
    if (policy.organization_id == caller->subscriber_id) policies.data.push_back(policy);
  }
  return policies;
}

void CloudModel::push_device_event(std::string_view device_id, std::string event,
                                   std::optional<core::json::Value> payload) {
  std::lock_guard lock(mutex_);
  ModelState& s = *state_;
  const auto device = s.devices.find(std::string(device_id));
  // An event for an unknown device is dropped without any error.
  if (device == s.devices.end()) return;
  s.push_event(device->second, std::move(event), std::move(payload));
}

Result<api::PollResponse> CloudModel::poll_device_events(std::string_view access_token,
                                                         std::uint64_t since,
                                                         std::uint32_t max) const {
  std::lock_guard lock(mutex_);
  const ModelState& s = *state_;
  const auto caller = s.caller(access_token, clock_.wall_now());
  if (!caller) return std::unexpected(caller.error());
  if (max == 0) return std::unexpected(errors::invalid("max must be at least 1."));
  // The cursor starts at `since`, so an empty page hands back the same cursor.
  api::PollResponse page{{}, since};
  for (const api::PollEvent& event : s.devices.at(caller->device_id).events) {
    if (event.id <= since) continue;
    // Pages hold at most min(max, 100) events. For example, with since 5, max 2 and events 3 to 9,
    // the page is 6 and 7, with cursor 7.
    if (page.events.size() == std::min<std::uint32_t>(max, 100)) break;
    page.events.push_back(event);
    page.cursor = event.id;
  }
  return page;
}

}  // namespace ormavel::cloudsim
