/*
 * Flattens a device-context answer into a DeviceAccount. Each field is taken from the subscriber
 * part first, then from the organisation, then from the user, and keeps its default when none of
 * them is present.
 */
#include "ormavel/core/api/device_context.h"

namespace ormavel::core::api {

DeviceAccount device_account(const DeviceContextResponse& context) {
  DeviceAccount account;
  const auto& subscriber = context.subscriber;
  const auto& organization = context.organization;
  const auto& user = context.user;

  // Without an explicit subscriber type, the type is organization when an organisation part is
  // present and user otherwise.
  if (subscriber && subscriber->type) {
    account.subscriber_type = *subscriber->type;
  } else {
    account.subscriber_type = organization ? "organization" : "user";
  }
  if (subscriber && subscriber->id) {
    account.subscriber_id = subscriber->id->value;
  } else if (organization) {
    account.subscriber_id = organization->id;
  } else if (user && user->id) {
    account.subscriber_id = user->id->value;
  }
  if (subscriber && subscriber->name) {
    account.subscriber_name = *subscriber->name;
  } else if (organization) {
    account.subscriber_name = organization->name;
  } else if (user && user->name) {
    account.subscriber_name = *user->name;
  }

  if (user) {
    if (user->id) account.user_id = user->id->value;
    account.user_email = user->email.value_or("");
    account.user_name = user->name.value_or("");
  }

  // The quota is the subscription's, or 0 without a subscription. For an organization account that
  // has its organisation part, the organisation's quota replaces it even when a subscription
  // exists.
  const auto& subscription = context.subscription;
  account.quota_bytes = subscription ? subscription->quota_bytes : 0;
  if (account.subscriber_type == "organization") {
    if (organization) {
      account.organization_id = organization->id;
      account.organization_name = organization->name;
      account.quota_bytes = organization->quota_bytes;
    } else {
      // An organization subscriber with no organisation part uses the subscriber id and name for
      // the organisation fields.
      account.organization_id = account.subscriber_id;
      account.organization_name = account.subscriber_name;
    }
  }
  if (subscription) {
    account.used_bytes = subscription->used_bytes;
    account.retention_days_min = subscription->retention_days_min;
    account.retention_days_max = subscription->retention_days_max;
  }
  return account;
}

}  // namespace ormavel::core::api
