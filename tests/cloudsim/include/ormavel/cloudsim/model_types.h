// The model's own inputs: what no wire record carries. Requests and answers
// of the service are the cloud client's wire records (namespace `api`,
// core/api); these are test set-up, the caller behind a token, query
// parameters and the raw storage request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ormavel/core/api/auth_wire.h"
#include "ormavel/core/api/backup_set.h"
#include "ormavel/core/api/chunk_plan.h"
#include "ormavel/core/api/device_context.h"
#include "ormavel/core/api/org_policy.h"
#include "ormavel/core/api/restore_url.h"
#include "ormavel/core/api/snapshot.h"

namespace ormavel::cloudsim {

namespace api = core::api;

// ---- accounts ----

struct SubscriberSetup {
  std::string type = "user";  // "user" or "organization"
  std::string name{};
  std::uint64_t quota_bytes = 0;  // 0: no limit
  bool subscription_active = true;
  std::optional<std::uint32_t> retention_days_min{};
  std::optional<std::uint32_t> retention_days_max{};
};

// Who a valid access token speaks for.
struct Caller {
  std::string device_id;
  std::string user_id;
  std::string subscriber_id;
};

// ---- query parameters ----

enum class SetScope { Device, Subscriber };

// Keyset paging, newest first: a page holds the restore points that sort
// after the cursor (start time `before`, then id `before_id`).
struct PageRequest {
  std::uint32_t limit = 100;
  std::optional<std::string> before;
  std::optional<std::string> before_id;
};

// ---- storage ----

// One request to a storage address as the HTTP layer received it.
struct StorageRequest {
  std::string method;
  std::string target;  // path and query, as sent
  std::optional<std::uint64_t> content_length;
  std::optional<std::string> chunk_hash;  // the "X-Chunk-Hash" header
  std::string body;
};

// One uploaded chunk, as tests inspect it.
struct StoredChunk {
  std::string chunk_id;
  std::string hash;              // of the plain chunk, as planned
  std::uint64_t size = 0;        // plain length, as planned
  std::uint64_t stored_size = 0;  // bytes of the uploaded body

  bool operator==(const StoredChunk&) const = default;
};

}  // namespace ormavel::cloudsim
