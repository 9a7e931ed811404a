// Renewal of a file's download access: a fresh descriptor from the service,
// accepted only when it describes exactly the same content.
#pragma once

#include <expected>
#include <string>

#include "ormavel/core/api/client.h"
#include "restore/descriptor.h"
#include "state/app_state.h"

namespace ormavel::daemon::restore {

// POST /files/{id}/restore-url through the operation's `client`; the new
// descriptor, or an ApiError's display text, a coverage text (checked against the size of
// `current`), or "Restore integrity metadata changed while renewing download
// access". `current` is left unchanged.
std::expected<RestoreDescriptor, std::string> renew_download_access(const state::AppState& state,
                                                                    const core::api::ApiClient& client,
                                                                    const std::string& file_id,
                                                                    const RestoreDescriptor& current);

}  // namespace ormavel::daemon::restore
