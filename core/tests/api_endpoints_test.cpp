#include "ormavel/core/api/endpoints.h"

#include <gtest/gtest.h>

#include "http_test_server.h"

namespace ormavel::core::api {
namespace {

ApiClient client_at(std::string url) {
  auto client = new_api_client(url);
  if (!client) ADD_FAILURE() << client.error().message();
  return client->with_tokens("a", "r");
}

TEST(ApiEndpointUrls, QueriesAndIdentifiersAreEncoded) {
  const ApiClient client = client_at("https://api.example.com");
  struct Case {
    std::optional<std::string_view> path;
    bool recursive;
    std::string_view url;
  };
  const Case tree[] = {
      {std::nullopt, false, "https://api.example.com/v1/snapshots/s%2F1/tree"},
      {std::nullopt, true, "https://api.example.com/v1/snapshots/s%2F1/tree?recursive=true"},
      {"Documents/Tax", false, "https://api.example.com/v1/snapshots/s%2F1/tree?path=Documents%2FTax"},
      {"a b", true, "https://api.example.com/v1/snapshots/s%2F1/tree?path=a%20b&recursive=true"},
  };
  for (const auto& c : tree) EXPECT_EQ(snapshot_tree_url(client, "s/1", c.path, c.recursive), c.url);

  EXPECT_EQ(snapshot_list_url(client, "set-1", std::nullopt),
            "https://api.example.com/v1/backup-sets/set-1/snapshots?limit=100");
  EXPECT_EQ(snapshot_list_url(client, "set-1", SnapshotPageStart{"2024-05-01T10:00:00+00:00", "snap 9"}),
            "https://api.example.com/v1/backup-sets/set-1/snapshots?limit=100"
            "&before=2024-05-01T10%3A00%3A00%2B00%3A00&before_id=snap%209");
  EXPECT_EQ(device_poll_url(client, 18446744073709551615ull, 100),
            "https://api.example.com/v1/device/poll?since=18446744073709551615&max=100");
}

TEST(ApiEndpoints, DeletionsAndHeartbeatMapTheirStatuses) {
  test_http::Server server([](const test_http::Request& r) {
    if (r.target == "/v1/backup-sets/protected") return test_http::Response{409, {}, "held"};
    if (r.target == "/v1/backup-sets/gone" || r.target == "/v1/snapshots/gone")
      return test_http::Response{404, {}, "no such thing"};
    return test_http::Response{204, {}, ""};
  });
  const ApiClient client = client_at(server.url());

  auto protected_set = delete_backup_set(client, "protected");
  ASSERT_FALSE(protected_set.has_value());
  EXPECT_EQ(protected_set.error().message(), "Backup set contains protected snapshots");
  auto gone = delete_backup_set(client, "gone");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind(), ApiError::Kind::NotFound);
  EXPECT_EQ(delete_snapshot(client, "gone").error().message(), "Not found: no such thing");
  EXPECT_TRUE(delete_snapshot(client, "a/b").has_value());
  EXPECT_TRUE(snapshot_heartbeat(client, "a/b").has_value());

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[3].method, "DELETE");
  EXPECT_EQ(seen[3].target, "/v1/snapshots/a%2Fb");
  EXPECT_EQ(seen[4].method, "POST");
  EXPECT_EQ(seen[4].target, "/v1/snapshots/a%2Fb/heartbeat");
  EXPECT_EQ(seen[4].body, "{}");
}

TEST(ApiEndpoints, ProbeCountsAnyAnswerAsReachable) {
  test_http::Server server([](const test_http::Request&) { return test_http::Response{503, {}, ""}; });
  auto reachable = probe_service(*new_api_client(server.url()));
  EXPECT_TRUE(reachable.has_value());
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1");
  EXPECT_FALSE(seen[0].has_header("Authorization"));

  auto down = probe_service(*new_api_client("http://127.0.0.1:" + std::to_string(test_http::closed_port())));
  ASSERT_FALSE(down.has_value());
  EXPECT_TRUE(is_connectivity_error(down.error()));
}

}  // namespace
}  // namespace ormavel::core::api
