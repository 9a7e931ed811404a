// Renewal of a file's download access: a fresh descriptor from the service,
// accepted only when it describes exactly the same content.
#pragma once

#include <expected>
#include <string>

#include "restore/descriptor.h"
#include "state/app_state.h"

namespace ormavel::daemon::restore {

// POST /files/{id}/restore-url; the new descriptor, or "Not authenticated",
// an ApiError's display text, a coverage text (checked against the size of
// `current`), or "Restore integrity metadata changed while renewing download
// access". `current` is left unchanged.
std::expected<RestoreDescriptor, std::string> renew_download_access(const state::AppState& state,
                                                                    const std::string& file_id,
                                                                    const RestoreDescriptor& current);

}  // namespace ormavel::daemon::restore
