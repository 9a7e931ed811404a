// Conversions between the cloud wire records of core/api and the model's
// plain values. Requests arrive as wire records and become model calls;
// model answers leave as the wire records the client reads.
#pragma once

#include <vector>

#include "ormavel/cloudsim/model_types.h"
#include "ormavel/core/api/auth_wire.h"
#include "ormavel/core/api/backup_set.h"
#include "ormavel/core/api/chunk_plan.h"
#include "ormavel/core/api/device_context.h"
#include "ormavel/core/api/org_policy.h"
#include "ormavel/core/api/restore_url.h"
#include "ormavel/core/api/snapshot.h"

namespace ormavel::cloudsim::wire {

namespace api = core::api;

// Each request record has its own overload, chosen by argument type, and each returns the matching
// model input.
DeviceStart from_wire(const api::DeviceStartRequest& r);
NewBackupSet from_wire(const api::CreateRemoteBackupSet& r);
BackupSetChanges from_wire(const api::UpdateRemoteBackupSet& r);
NewRestorePoint from_wire(const api::CreateSnapshotRequest& r);
RestorePointFinish from_wire(const api::FinishSnapshotRequest& r);
std::vector<PlannedChunk> from_wire(const api::ChunkPlanRequest& r);
std::vector<ManifestFile> from_wire(const api::ManifestRequest& r);

// One overload per model answer type, building the record the client parses.
api::LaravelStartResponse to_wire(const DeviceStartAnswer& a);
api::LaravelPollResponse to_wire(const DevicePollAnswer& a);
api::Tokens to_wire(const TokenPair& a);
api::DeviceContextResponse to_wire(const DeviceContext& a);
api::BackupSet to_wire(const BackupSetView& a);
api::CreateSnapshotResponse to_wire(const CreatedRestorePoint& a);
api::Snapshot to_wire(const RestorePointView& a);
api::ChunkPlanResponse to_wire(const ChunkPlan& a);
api::SnapshotTreeResponse to_wire(const TreeAnswer& a);
api::RestoreUrlResponse to_wire(const RestoreDescriptor& a);
api::Entry to_wire(const KeyEntry& a);
api::OrgPolicy to_wire(const OrgPolicy& a);
api::PollResponse to_wire(const EventPage& a);

// Converts a vector element by element with whichever to_wire overload fits T. The element type
// comes from calling to_wire on front() inside decltype, which is never evaluated, so an empty
// vector is handled. For example, a vector<KeyEntry> becomes a vector<api::Entry>.
template <class T>
auto to_wire(const std::vector<T>& values) {
  std::vector<decltype(to_wire(values.front()))> out;
  out.reserve(values.size());
  for (const T& v : values) out.push_back(to_wire(v));
  return out;
}

}  // namespace ormavel::cloudsim::wire
