#include "ormavel/core/api/endpoints.h"

#include <functional>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "log_capture.h"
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

// What a call read, in a few words, so that a table row can say what it expects.
template <class F, class S>
std::function<std::string(const ApiClient&)> reads(F call, S show) {
  return [call, show](const ApiClient& client) -> std::string {
    auto result = call(client);
    if (!result) return "error: " + result.error().message();
    if constexpr (std::is_void_v<typename decltype(result)::value_type>) {
      return show();
    } else {
      return show(*result);
    }
  };
}

template <class F>
std::function<std::string(const ApiClient&)> succeeds(F call) {
  return reads(call, [] { return std::string("ok"); });
}

std::string raw(const std::expected<http::Response, ApiError>& answer) {
  if (!answer) return "error: " + answer.error().message();
  return std::to_string(answer->status) + " " + answer->body;
}

TEST(ApiEndpoints, EveryCallSendsItsMethodPathAndBodyAndReadsItsEnvelope) {
  struct Case {
    std::string method;
    std::string target;
    std::string body;           // sent
    std::string authorization;  // sent
    std::string answer;
    std::function<std::string(const ApiClient&)> call;
    std::string read;
  };
  const std::string set = R"({"id":"s/1","name":"Docs"})";
  const std::string snapshot = R"({"id":"p 1","status":"completed"})";
  const std::string descriptor = R"({"file_id":"f","path":"/a","size":0,"chunks":[],"expires_at":"t"})";
  using Sets = std::vector<BackupSet>;
  const http::Client daemon_http;
  const std::vector<Case> cases = {
      {"POST", "/v1/auth/device/start", R"({"device_name":"pc","platform":"windows","client_version":"0.1.2","hardware_fingerprint":"fp"})",
       "", R"({"message":"nope"})",
       [&](const ApiClient& c) { return raw(send_device_auth_start(daemon_http, c, {"pc", "windows", "0.1.2", "fp"})); },
       R"(200 {"message":"nope"})"},
      {"POST", "/v1/auth/device/poll", R"({"device_code":"dc"})", "", R"({"status":"pending"})",
       [&](const ApiClient& c) { return raw(send_device_auth_poll(daemon_http, c, {"dc"})); },
       R"(200 {"status":"pending"})"},
      {"POST", "/v1/auth/refresh", R"({"refresh_token":"r1"})", "", "{}",
       [&](const ApiClient& c) { return raw(send_token_refresh(daemon_http, c, "r1")); }, "200 {}"},
      {"GET", "/v1/device/me", "", "Bearer t1", "{}",
       [&](const ApiClient& c) { return raw(send_device_context(daemon_http, c, "t1")); }, "200 {}"},
      {"GET", "/v1/device/poll?since=12&max=100", "", "Bearer t1", "{}",
       [&](const ApiClient& c) { return raw(send_device_events_poll(daemon_http, c, "t1", 12, 100)); }, "200 {}"},
      {"GET", "/v1/me/org-policies", "", "Bearer a", R"({"data":[]})",
       reads(get_org_policies, [](const OrgPoliciesResponse& r) { return std::to_string(r.data.size()); }),
       "0"},
      {"GET", "/v1/backup-sets", "", "Bearer a", "[" + set + "]",
       reads(list_device_backup_sets, [](const Sets& r) { return r.at(0).id; }), "s/1"},
      {"GET", "/v1/backup-sets?scope=subscriber", "", "Bearer a", R"({"data":[)" + set + "]}",
       reads(list_backup_sets, [](const Sets& r) { return r.at(0).name; }), "Docs"},
      {"POST", "/v1/backup-sets", R"({"device_id":"d","name":"Docs","paths":[],"exclude_patterns":[],"schedule":{"mode":"","scan_interval_seconds":0,"run_missed_schedule":false},"encryption":{"scheme":"v1","client_master_key_id":"k"}})",
       "Bearer a", R"({"data":)" + set + "}",
       reads([](const ApiClient& c) {
         return create_backup_set(c, {"d", "Docs", {}, {}, {}, {}, {.client_master_key_id = "k"}, {}, {}});
       }, [](const BackupSet& r) { return r.id; }),
       "s/1"},
      {"PATCH", "/v1/backup-sets/s%2F1", R"({"status":"paused"})", "Bearer a", R"({"data":)" + set + "}",
       reads([](const ApiClient& c) {
         UpdateRemoteBackupSet pause;
         pause.status = "paused";
         return update_backup_set(c, "s/1", pause);
       }, [](const BackupSet& r) { return r.name; }),
       "Docs"},
      {"GET", "/v1/keys", "", "Bearer a", R"({"data":[{"key_id":"k","key":"AAAA"}]})",
       reads(list_keys, [](const std::vector<Entry>& r) { return r.at(0).key; }), "AAAA"},
      {"PUT", "/v1/keys/k%3F1", R"({"key":"AAAA"})", "Bearer a", "not json",
       succeeds([](const ApiClient& c) { return put_key(c, "k?1", {"AAAA"}); }), "ok"},
      {"POST", "/v1/backup-sets/s%2F1/snapshots", R"({"local_snapshot_id":"u","start_time":"t","snapshot_type":"full"})",
       "Bearer a", R"({"id":"p","status":"uploading","immutable_until":"i"})",
       reads([](const ApiClient& c) { return post_snapshot(c, "s/1", {"u", "t", "full", {}}); },
                                     [](const CreateSnapshotResponse& r) { return r.immutable_until; }),
       "i"},
      {"GET", "/v1/backup-sets/s%2F1/snapshots?limit=100", "", "Bearer a", R"({"data":[)" + snapshot + "]}",
       reads([](const ApiClient& c) { return list_snapshot_page(c, "s/1", std::nullopt); },
                                    [](const std::vector<Snapshot>& r) { return r.at(0).id; }),
       "p 1"},
      {"GET", "/v1/snapshots/p%201", "", "Bearer a", R"({"data":)" + snapshot + "}",
       reads([](const ApiClient& c) { return get_snapshot(c, "p 1"); }, [](const Snapshot& r) { return r.status; }),
       "completed"},
      {"PATCH", "/v1/snapshots/p%201", R"({"status":"uploading"})", "Bearer a", "",
       succeeds([](const ApiClient& c) { return patch_snapshot(c, "p 1", {"uploading", {}, {}, {}}); }), "ok"},
      {"POST", "/v1/snapshots/p%201/chunks/plan", R"({"chunks":[{"local_id":"l","hash":"h","size":1}]})", "Bearer a",
       R"({"data":{"existing":[],"upload":[{"local_id":"l","chunk_id":"c","hash":"h","size":1,"upload_url":"u"}]}})",
       reads([](const ApiClient& c) { return plan_chunks(c, "p 1", {{{"l", "h", 1}}}); },
                                [](const ChunkPlanResponse& r) { return r.upload.at(0).chunk_url; }),
       "u"},
      {"POST", "/v1/snapshots/p%201/manifest", R"({"files":[]})", "Bearer a", "ignored",
       succeeds([](const ApiClient& c) { return register_manifest(c, "p 1", {}); }), "ok"},
      {"GET", "/v1/snapshots/p%201/tree?path=Documents%2FTax&recursive=true", "", "Bearer a",
       R"({"path":"Documents/Tax","entries":[{"name":"a","type":"file"}]})",
       reads([](const ApiClient& c) { return get_snapshot_tree(c, "p 1", "Documents/Tax", true); },
                                   [](const SnapshotTreeResponse& r) { return r.entries.at(0).name; }),
       "a"},
      {"POST", "/v1/files/restore-urls", R"({"mode":"download","file_ids":["f"]})", "Bearer a",
       R"({"files":[)" + descriptor + "]}",
       reads([](const ApiClient& c) { return get_restore_urls(c, {"download", {"f"}}); },
                                              [](const std::vector<RestoreUrlResponse>& r) { return r.at(0).file_id; }),
       "f"},
      {"POST", "/v1/files/f%2F..%2Fx/restore-url", R"({"mode":"download"})", "Bearer a", descriptor,
       reads([](const ApiClient& c) { return renew_restore_url(c, "f/../x", {}); },
                                 [](const RestoreUrlResponse& r) { return r.expires_at; }),
       "t"},
  };

  std::map<std::string, std::string> answers;
  for (const auto& c : cases) answers[c.method + " " + c.target] = c.answer;
  test_http::Server server([&](const test_http::Request& r) {
    return test_http::Response{200, {}, answers.at(r.method + " " + r.target)};
  });
  const ApiClient client = client_at(server.url()).with_language("de");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(c.call(client), c.read) << c.method << " " << c.target;
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), i + 1) << c.target;
    EXPECT_EQ(seen[i].method, c.method);
    EXPECT_EQ(seen[i].target, c.target);
    EXPECT_EQ(seen[i].body, c.body) << c.target;
    EXPECT_EQ(seen[i].header("Authorization"), c.authorization) << c.target;
    // The events poll is the one call that names no language.
    EXPECT_EQ(seen[i].header("Accept-Language"), c.target.starts_with("/v1/device/poll") ? "" : "de")
        << c.target;
    if (!c.body.empty()) {
      EXPECT_EQ(seen[i].header("Content-Type"), "application/json") << c.target;
    }
  }
}

TEST(ApiEndpoints, SnapshotListingPagesUntilShortOrRepeatedPage) {
  auto page = [](int first, int count) {
    std::string body = R"({"data":[)";
    for (int i = 0; i < count; ++i) {
      if (i > 0) body += ",";
      body += fmt::format(R"({{"id":"p {}","start_time":"t+{}"}})", first + i, first + i);
    }
    return body + "]}";
  };
  for (const bool repeat : {false, true}) {
    test_http::Server server([&](const test_http::Request& r) {
      if (r.target.find("before=") == std::string::npos) return test_http::Response{200, {}, page(0, 100)};
      return test_http::Response{200, {}, repeat ? page(0, 100) : page(100, 3)};
    });
    auto all = list_snapshots(client_at(server.url()), "s");
    ASSERT_TRUE(all.has_value()) << all.error().message();
    EXPECT_EQ(all->size(), repeat ? 200u : 103u);
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].target, "/v1/backup-sets/s/snapshots?limit=100&before=t%2B99&before_id=p%2099");
  }
}

TEST(ApiEndpoints, AnswersThatDoNotReadFailWithInvalidResponse) {
  const std::pair<std::string, std::string> bodies[] = {
      {"/v1/backup-sets?scope=subscriber", R"([{"id":"s","name":"n"}])"},
      {"/v1/snapshots/p/chunks/plan", R"({"existing":[],"upload":[]})"},
      {"/v1/backup-sets", R"([{"id":"s"}])"},
  };
  test_http::Server server([&](const test_http::Request& r) {
    for (const auto& [target, body] : bodies)
      if (r.target == target) return test_http::Response{200, {}, body};
    return test_http::Response{500, {}, "down"};
  });
  const ApiClient client = client_at(server.url());
  LogCapture log;
  EXPECT_EQ(list_backup_sets(client).error().kind(), ApiError::Kind::InvalidResponse);
  EXPECT_EQ(plan_chunks(client, "p", {}).error().kind(), ApiError::Kind::InvalidResponse);
  EXPECT_THAT(list_device_backup_sets(client).error().message(),
              ::testing::HasSubstr("[0]: missing field `name` at line 1 column 11"));
  EXPECT_EQ(log.lines().size(), 3u);
  EXPECT_EQ(get_snapshot(client, "p").error().message(), "Server error: down");
}

}  // namespace
}  // namespace ormavel::core::api
