/*
 * Asks the service for a fresh descriptor of file_id through a client capped at
 * kMaxDescriptorAnswerBytes, then accepts it only when its chunks cover the current size and its
 * integrity metadata equals that of current. Failures come back as texts and current is never
 * modified.
 */
#include "restore/renewal.h"

#include "ormavel/core/api/endpoints.h"
#include "restore/authorized_client.h"

namespace ormavel::daemon::restore {

std::expected<RestoreDescriptor, std::string> renew_download_access(const state::AppState& state,
                                                                    const core::api::ApiClient& client,
                                                                    const std::string& file_id,
                                                                    const RestoreDescriptor& current) {
  auto answer = core::api::renew_restore_url(client.with_answer_cap(kMaxDescriptorAnswerBytes), file_id,
                                             core::api::RestoreUrlRequest{});
  // The API error becomes the operation's failure text through operation_failure with the shared
  // state.
  if (!answer) return std::unexpected(operation_failure(state, answer.error()));
  RestoreDescriptor renewed = restore_descriptor_from_response(*answer);
  if (auto covered = check_chunk_coverage(renewed, current.size); !covered) {
    return std::unexpected(covered.error());
  }
  if (!same_integrity_metadata(renewed, current)) {
    return std::unexpected(std::string("Restore integrity metadata changed while renewing download access"));
  }
  return renewed;
}

}  // namespace ormavel::daemon::restore
