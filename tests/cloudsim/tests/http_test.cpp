// The simulator over its socket, driven by the project's own cloud client.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "ormavel/cloudsim/cloud_sim.h"
#include "ormavel/core/api/endpoints.h"
#include "ormavel/core/crypto/digest.h"
#include "ormavel/core/http/url.h"

namespace ormavel::cloudsim {
namespace {

namespace api = core::api;
namespace http = core::http;

http::Request get_request(std::string url) {
  http::Request request;
  request.url = std::move(url);
  return request;
}

// Each test gets a fresh simulator. The client runs on the simulator's manual clock, so waits the
// client asks for are recorded as sleeps instead of passing, and the refusal test reads them back.
class CloudSimHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = CloudSim::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    sim_ = std::move(*started);
    auto client = api::new_api_client(sim_->api_url());
    ASSERT_TRUE(client.has_value()) << client.error().message();
    client_ = client->with_clock(*sim_->manual_clock());
  }

  // Signs in through the confirmation page, as a browser would.
  api::ApiClient sign_in() {
    // Order matters: start, approve, then poll; a poll before the approval would not find the code
    // approved. The approval answers 302 to the loopback callback, while the confirmation-page
    // test shows an off-machine callback gets no redirect.
    const auto start = api::send_device_auth_start(http_, client_, {"PC", "windows", "1.0", "fp"});
    EXPECT_TRUE(start.has_value());
    const auto started = api::parse_json_answer<api::LaravelStartResponse>(*start);
    EXPECT_TRUE(started.has_value());
    const std::string callback = "http://127.0.0.1:9/api/auth/callback";
    const auto approved = http_.send(get_request(
        started->verification_uri + "/approve?code=" + started->user_code +
               "&callback_uri=" + api::encode_uri_component(callback)));
    EXPECT_TRUE(approved.has_value());
    EXPECT_EQ(approved->status, 302);
    EXPECT_EQ(approved->headers.get("Location"), callback);

    const auto poll = api::send_device_auth_poll(http_, client_, {started->device_code});
    const auto answer = api::parse_json_answer<api::LaravelPollResponse>(*poll);
    EXPECT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, "approved");
    // Kept for new_restore_point and for the tests that send raw requests with the bearer token.
    device_id_ = answer->device_id.value_or("");
    access_token_ = answer->access_token.value_or("");
    return client_.with_tokens(answer->access_token.value_or(""), answer->refresh_token.value_or(""));
  }

  // Creates a new backup set on every call, so two restore points made here belong to different
  // sets that share the master key id "key-a".
  std::string new_restore_point(const api::ApiClient& client, std::string local_id) {
    api::CreateRemoteBackupSet set;
    set.device_id = device_id_;
    set.name = "Documents";
    set.paths = {"C:/Users/alice/Documents"};
    set.schedule.mode = "interval";
    set.encryption.client_master_key_id = "key-a";
    const auto created = api::create_backup_set(client, set);
    EXPECT_TRUE(created.has_value()) << created.error().message();
    const auto point = api::post_snapshot(
        client, created->id, {std::move(local_id), "2026-01-01T10:00:00+00:00", "full", {}});
    EXPECT_TRUE(point.has_value()) << point.error().message();
    return point->id;
  }

  // Copies the target's headers and adds X-Chunk-Hash as the SHA-256 hex of the body, so every
  // upload through here carries a hash that matches its body.
  std::expected<http::Response, http::Error> upload(const api::ChunkUploadTarget& target,
                                                    const std::string& body) {
    std::vector<std::pair<std::string, std::string>> headers(target.headers.begin(),
                                                             target.headers.end());
    headers.emplace_back("X-Chunk-Hash", core::crypto::sha256_hex(body));
    auto request = http::service_target_request(target.method, target.chunk_url, headers);
    EXPECT_TRUE(request.has_value());
    request->body = body;
    return http_.send(*request);
  }

  std::unique_ptr<CloudSim> sim_;
  // SetUp replaces this with a client for the simulator's address.
  api::ApiClient client_ = *api::new_api_client("http://127.0.0.1:1");
  http::Client http_;
  std::string device_id_;
  std::string access_token_;
};

TEST_F(CloudSimHttpTest, ChunksUploadDeduplicateAndReadBackByteIdentical) {
  const api::ApiClient client = sign_in();
  const std::string first = new_restore_point(client, "local-1");
  // The explicit length keeps the embedded NUL, which the C-string constructor alone would stop
  // at; the body also carries a 0xff byte, so the round trip is checked for binary data.
  const std::string sealed = std::string("sealed\0bytes\xff", 13);
  // One chunk: local id "l1", the SHA-256 hex of plaintext "plain" and length 5. The plan keys on
  // that plaintext hash, not on the sealed bytes later uploaded.
  const api::ChunkPlanRequest chunks{{{"l1", core::crypto::sha256_hex("plain"), 5}}};

  const auto plan = api::plan_chunks(client, first, chunks);
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  ASSERT_EQ(plan->upload.size(), 1u);
  const auto put = upload(plan->upload[0], sealed);
  ASSERT_TRUE(put.has_value());
  EXPECT_TRUE(put->is_success()) << put->status << " " << put->body;
  EXPECT_EQ(sim_->stored_chunk_body(plan->upload[0].chunk_id), sealed);

  // One 5-byte file whose single chunk reference covers offset 0 for 5 bytes, so the chunk must
  // already be stored.
  const api::ManifestRequest manifest{{{"/notes.txt", "file", 5, 1'700'000'000, "0644",
                                        core::crypto::sha256_hex("plain"),
                                        std::vector<api::ChunkRef>{{plan->upload[0].chunk_id, 0, 5}}}}};
  ASSERT_TRUE(api::register_manifest(client, first, manifest));
  ASSERT_TRUE(api::patch_snapshot(client, first, {"completed", "2026-01-01T10:01:00+00:00", {}, {}}));

  const std::string second = new_restore_point(client, "local-2");
  // A second point under another set but the same key id plans the same plaintext hash: nothing is
  // to upload, and the existing entry names the chunk already stored.
  const auto again = api::plan_chunks(client, second, chunks);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->upload.empty());
  ASSERT_EQ(again->existing.size(), 1u);
  EXPECT_EQ(again->existing[0].chunk_id, plan->upload[0].chunk_id);

  const auto tree = api::get_snapshot_tree(client, first, std::nullopt, false);
  ASSERT_TRUE(tree.has_value()) << tree.error().message();
  ASSERT_EQ(tree->entries.size(), 1u);
  // The tree call is not recursive here, and the one top-level entry is the file itself, so its id
  // is used directly.
  const auto files = api::get_restore_urls(client, {"download", {tree->entries[0].file_id.value_or("")}});
  ASSERT_TRUE(files.has_value()) << files.error().message();
  ASSERT_EQ(files->size(), 1u);
  ASSERT_EQ(files->at(0).chunks.size(), 1u);
  const auto& chunk = files->at(0).chunks[0];
  const auto got = http_.send(get_request(chunk.url));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, sealed);
}

TEST_F(CloudSimHttpTest, StorageRefusesExpiredAndForgedAddresses) {
  const api::ApiClient client = sign_in();
  const std::string point = new_restore_point(client, "local-1");
  const auto plan = api::plan_chunks(client, point, {{{"l1", core::crypto::sha256_hex("x"), 1}}});
  ASSERT_TRUE(plan.has_value());

  api::ChunkUploadTarget forged = plan->upload[0];
  // Flips the URL's last character between '0' and '1'; any such one-character change must be
  // refused with 403.
  forged.chunk_url.back() = forged.chunk_url.back() == '0' ? '1' : '0';
  const auto refused = upload(forged, "sealed");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 403);

  // 901 seconds is past the address lifetime; the model test shows an address already refused at
  // exactly 900 seconds.
  sim_->advance(std::chrono::seconds(901));
  const auto expired = upload(plan->upload[0], "sealed");
  ASSERT_TRUE(expired.has_value());
  EXPECT_EQ(expired->status, 403);
  EXPECT_NE(expired->body.find("url_expired"), std::string::npos);
  // Neither refused upload left a body behind for the chunk.
  EXPECT_FALSE(sim_->stored_chunk_body(plan->upload[0].chunk_id).has_value());
}

TEST_F(CloudSimHttpTest, ScriptedRefusalsAreHonouredByTheClient) {
  const api::ApiClient client = sign_in();
  // A 429-style refusal naming 7 seconds: the client sleeps that long on the manual clock and asks
  // again, so two requests are logged and the last sleep is 7 seconds.
  sim_->add_fault(ScriptedFault::rate_limited("GET", "/keys", 7));
  const auto keys = api::list_keys(client);
  ASSERT_TRUE(keys.has_value()) << keys.error().message();
  EXPECT_EQ(sim_->requests_to("GET", "/keys").size(), 2u);
  const auto sleeps = sim_->manual_clock()->sleeps();
  ASSERT_FALSE(sleeps.empty());
  EXPECT_EQ(sleeps.back(), std::chrono::seconds(7));

  // A 401 makes the client refresh its pair once and ask again.
  sim_->add_fault(ScriptedFault::unauthorized_once("GET", "/keys"));
  ASSERT_TRUE(api::list_keys(client).has_value());
  // Exactly one refresh, and the retried call then succeeds.
  EXPECT_EQ(sim_->requests_to("POST", "/auth/refresh").size(), 1u);

  // The n-th call fails, the others are served.
  sim_->clear_faults();
  ScriptedFault third = ScriptedFault::answer("GET", "/keys", 503, R"({"message":"busy"})");
  // With on_call at 2, the first call after the fault is added is served, the second fails with
  // 503, which the client reports as a Server error without retrying, and the third is served
  // again.
  third.on_call = 2;
  sim_->add_fault(third);
  EXPECT_TRUE(api::list_keys(client).has_value());
  const auto failed = api::list_keys(client);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), api::ApiError::Kind::Server);
  EXPECT_TRUE(api::list_keys(client).has_value());

  // The log holds the full request path with its /api/v1 prefix, while faults name only the part
  // after it; the Authorization header is kept for this small request.
  const auto logged = sim_->requests_to("GET", "/keys").back();
  EXPECT_EQ(logged.path, "/api/v1/keys");
  EXPECT_TRUE(logged.header("Authorization").has_value());
}

TEST_F(CloudSimHttpTest, ConnectionFaultsBreakTheTransferAndHeldCallsWait) {
  // These requests carry no token, so every call that is served answers 401.
  const std::string url = sim_->api_url() + "/keys";
  struct Case {
    ScriptedFault fault;
    http::ErrorKind expected;
  };
  // A dropped connection and one reset after 10 body bytes both surface to the client as
  // BrokenAnswer.
  for (const Case& c : {Case{ScriptedFault::drop("GET", "/keys"), http::ErrorKind::BrokenAnswer},
                        Case{ScriptedFault::reset_mid_body("GET", "/keys", 10),
                             http::ErrorKind::BrokenAnswer}}) {
    sim_->clear_faults();
    sim_->add_fault(c.fault);
    const auto broken = http_.send(get_request(url));
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().kind, c.expected) << broken.error().text;
    // The fault struck once; the next call is served.
    const auto served = http_.send(get_request(url));
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->status, 401);
  }

  sim_->clear_faults();
  sim_->add_fault(ScriptedFault::hold("GET", "/keys"));
  std::expected<http::Response, http::Error> held;
  // send blocks until the simulator releases the held call, so it runs on another thread; held is
  // captured by reference and read only after join.
  std::thread caller([&] { held = http_.send(get_request(url)); });
  while (sim_->held_calls() == 0) std::this_thread::yield();
  // Five entries: a faulted and a served call for each of the two cases, plus the held call, which
  // is logged with status 0 while it has no answer yet.
  EXPECT_EQ(sim_->requests_to("GET", "/keys").size(), 5u);
  EXPECT_EQ(sim_->requests_to("GET", "/keys").back().status, 0u);
  sim_->release_holds();
  caller.join();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->status, 401);
  std::vector<unsigned> statuses;
  for (const LoggedRequest& r : sim_->requests_to("GET", "/keys")) statuses.push_back(r.status);
  // Worked order: the drop never answered (0), served (401), the reset had sent status 200 before
  // cutting the body, served (401), then the held call, whose entry became 401 once it was
  // answered.
  EXPECT_EQ(statuses, (std::vector<unsigned>{0, 401, 200, 401, 401}));
}

TEST_F(CloudSimHttpTest, KeyStoreAnswersTheStoredEntry) {
  const api::ApiClient client = sign_in();
  // Two different 44-character base64 texts, each ending in padding, to put under one key id.
  const std::string key_a = std::string(43, 'A') + "=";
  const std::string key_b = std::string(42, 'B') + "A=";
  struct Case {
    std::string key;
    unsigned status;
    std::string body;
  };
  // Putting the same key twice under k1 answers the stored entry both times, so the second put is
  // idempotent; a different key under the same id is refused with 409 key_conflict.
  const Case cases[] = {
      {key_a, 200, R"({"data":{"key_id":"k1","key":")" + key_a + R"("}})"},
      {key_a, 200, R"({"data":{"key_id":"k1","key":")" + key_a + R"("}})"},
      {key_b, 409, "key_conflict"},
  };
  for (const Case& c : cases) {
    // A raw PUT with the bearer token kept by sign_in, since the body and exact answer are checked
    // byte for byte.
    auto put = http::service_target_request("PUT", sim_->api_url() + "/keys/k1",
                                            {{"Authorization", "Bearer " + access_token_},
                                             {"Content-Type", "application/json"}});
    ASSERT_TRUE(put.has_value());
    put->body = R"({"key":")" + c.key + R"("})";
    const auto answer = http_.send(*put);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(answer->body, c.body);
      EXPECT_EQ(answer->headers.get("Content-Type"), "application/json");
    } else {
      EXPECT_NE(answer->body.find(c.body), std::string::npos) << answer->body;
    }
  }
  // After the conflict the store still holds only key_a.
  const auto keys = api::list_keys(client);
  ASSERT_TRUE(keys.has_value());
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ(keys->at(0).key, key_a);
}

// However large the bodies, the log keeps every request's method, path and
// status, and headers and bodies only of the newest few.
TEST_F(CloudSimHttpTest, RequestLogKeepsBodiesOfTheNewestRequestsOnly) {
  struct Case {
    std::size_t body_size;
    std::size_t requests;
    std::size_t kept;  // newest requests that keep their bodies
  };
  // Worked bounds: 4 MiB bodies keep as many as kLoggedBodyBytes fits; 100-byte bodies are bounded
  // by the count kLoggedBodyRequests instead; a body larger than the whole byte budget is never
  // kept.
  for (const Case& c : {Case{4 * 1024 * 1024, 6, kLoggedBodyBytes / (4 * 1024 * 1024)},
                        Case{100, 40, kLoggedBodyRequests},
                        Case{kLoggedBodyBytes + 1, 2, 0}}) {
    SCOPED_TRACE(c.body_size);
    sim_->clear_requests();
    for (std::size_t i = 0; i < c.requests; ++i) {
      http::Request post;
      post.method = "POST";
      post.url = sim_->api_url() + "/auth/device/start";
      // Each request's body is filled with a letter chosen by its index, so a kept body shows
      // which request it belongs to.
      post.body = std::string(c.body_size, static_cast<char>('a' + i % 26));
      const auto answer = http_.send(post);
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->status, 422);
    }
    const auto logged = sim_->requests();
    ASSERT_EQ(logged.size(), c.requests);
    std::size_t retained = 0;
    for (std::size_t i = 0; i < logged.size(); ++i) {
      EXPECT_EQ(logged[i].method, "POST");
      EXPECT_EQ(logged[i].path, "/api/v1/auth/device/start");
      EXPECT_EQ(logged[i].status, 422u);
      // A request keeps its body only if it is among the newest c.kept; for example with 40
      // requests, indices from 40 minus kLoggedBodyRequests onward.
      const bool kept = i >= c.requests - c.kept;
      EXPECT_EQ(logged[i].body, kept ? std::string(c.body_size, static_cast<char>('a' + i % 26)) : "") << i;
      // Headers are dropped together with the body, shown here by Content-Length.
      EXPECT_EQ(logged[i].header("Content-Length").has_value(), kept) << i;
      retained += logged[i].body.size();
    }
    EXPECT_LE(retained, kLoggedBodyBytes);
  }
}

// A log at its bound keeps the newest requests (each with its status, the
// newest with their bodies) and counts the ones it dropped.
TEST(CloudSimRequestLog, KeepsTheNewestRequestsAndCountsTheRest) {
  SimOptions options;
  // A log bounded at 10 entries, of which at most 4 keep bodies.
  options.logged_requests = 10;
  options.logged_body_requests = 4;
  auto started = CloudSim::start(options);
  ASSERT_TRUE(started.has_value()) << started.error();
  CloudSim& sim = **started;
  http::Client client;
  for (int i = 0; i < 25; ++i) {
    http::Request post;
    post.method = "POST";
    post.url = sim.api_url() + "/auth/device/start";
    post.body = std::to_string(i);
    ASSERT_TRUE(client.send(post).has_value());
  }
  const auto logged = sim.requests();
  ASSERT_EQ(logged.size(), 10u);
  EXPECT_EQ(sim.dropped_requests(), 15u);
  for (std::size_t i = 0; i < logged.size(); ++i) {
    EXPECT_EQ(logged[i].status, 422u) << i;
    // Worked: of 25 requests with bodies "0" to "24", the last 10 remain, so entry i is request
    // 15+i; only the newest 4 (i from 6, bodies "21" to "24") keep bodies, and 15 are counted as
    // dropped.
    EXPECT_EQ(logged[i].body, i >= 6 ? std::to_string(15 + i) : "") << i;
  }
  sim.clear_requests();
  EXPECT_TRUE(sim.requests().empty());
  // Clearing the log also resets the dropped count.
  EXPECT_EQ(sim.dropped_requests(), 0u);
}

TEST_F(CloudSimHttpTest, ConfirmationPageNeverRedirectsOffThisMachine) {
  const auto start = api::send_device_auth_start(http_, client_, {"PC", "windows", "1.0", "fp"});
  const auto started = api::parse_json_answer<api::LaravelStartResponse>(*start);
  ASSERT_TRUE(started.has_value());
  // The callback carries the encoded text x">; the page must show the user code but never that raw
  // text.
  const auto page = http_.send(get_request(started->verification_uri + "?code=" +
                                                    started->user_code + "&callback_uri=x%22%3E"));
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find(started->user_code), std::string::npos);
  EXPECT_EQ(page->body.find("x\">"), std::string::npos);

  // An off-machine callback is approved with a plain 200 and no Location header instead of a
  // redirect.
  const auto approved = http_.send(get_request(
      started->verification_uri + "/approve?code=" + started->user_code +
      "&callback_uri=" + api::encode_uri_component("https://example.com/steal")));
  ASSERT_TRUE(approved.has_value());
  EXPECT_EQ(approved->status, 200);
  EXPECT_FALSE(approved->headers.contains("Location"));
  const auto unknown = http_.send(get_request(started->verification_uri + "/approve?code=NOPE"));
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->status, 404);
}

}  // namespace
}  // namespace ormavel::cloudsim
