/*
 * Exercises CloudModel directly, with no socket, on a ManualClock the tests advance to cross
 * token, address, sign-in and immutability lifetimes. The fixture helpers chain the way a client
 * would: add_account creates a subscriber and a user, sign_in approves a device and returns its
 * tokens and id, create_set and create_point give a backup set and restore point, and plan_chunks
 * yields upload targets. Storage calls take a StorageRequest built by put_of from the path and
 * query of a planned address plus the body's length and SHA-256. Manifests, trees, download
 * descriptors, quota, subscription and device events are then checked against that state.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "ormavel/cloudsim/cloud_model.h"
#include "ormavel/core/encoding.h"

namespace ormavel::cloudsim {
namespace {

using namespace std::chrono_literals;

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // One-shot SHA-256 through OpenSSL, hex-encoded with core::to_hex, matching the form the model
  // expects in plans, manifests and chunk hashes.
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return core::to_hex(std::span<const std::uint8_t>(digest, length));
}

// The path and query of a full storage address.
std::string target_of(const std::string& url) { return url.substr(url.find(kStoragePathPrefix)); }

StorageRequest put_of(const api::ChunkUploadTarget& target, std::string body) {
  // Length and hash come from the body itself, so an unchanged result is a matching upload; the
  // storage test changes one field at a time from it.
  return StorageRequest{"PUT", target_of(target.chunk_url), body.size(), sha256_hex(body), body};
}

api::FinishSnapshotRequest finish(std::string status, std::optional<std::string> end_time = {}) {
  api::FinishSnapshotRequest request;
  request.status = std::move(status);
  request.end_time = std::move(end_time);
  return request;
}

api::CreateSnapshotRequest new_point(std::string local_id, std::string start_time) {
  api::CreateSnapshotRequest request;
  request.local_snapshot_id = std::move(local_id);
  request.start_time = std::move(start_time);
  return request;
}

api::PlannedChunk planned(std::string local_id, std::string_view content) {
  // The hash and length are of the plaintext content; the local id is only the client's label for
  // the chunk.
  return api::PlannedChunk{std::move(local_id), sha256_hex(content), content.size()};
}

class CloudModelTest : public ::testing::Test {
 protected:
  // clock_ is declared before model_, so it is constructed first and model_ receives a clock that
  // already exists; reordering the members would break that. Subclasses pass options such as
  // immutability.
  explicit CloudModelTest(ModelOptions options = {}) : model_(clock_, std::move(options)) {}

  struct Account {
    std::string subscriber_id;
    std::string user_id;
  };

  // Creates the subscriber first and then a user under it, with an email made from the name, and
  // returns both ids.
  Account add_account(std::string name = "Alice", SubscriberSetup setup = {}) {
    setup.name = name;
    const std::string subscriber = model_.add_subscriber(setup);
    return {subscriber, model_.add_user(name + "@example.com", name, subscriber)};
  }

  api::DeviceStartRequest device(std::string fingerprint = "fp-1") {
    return api::DeviceStartRequest{"desk", "windows", "0.1.2", std::move(fingerprint)};
  }

  // Signs a device in for the account and returns its first poll answer.
  api::LaravelPollResponse sign_in(const Account& account, std::string fingerprint = "fp-1") {
    // Starts a code, approves it for the account's user, then polls once, so the answer is always
    // the approved one with tokens.
    const auto started = model_.start_device_auth(device(std::move(fingerprint)));
    EXPECT_TRUE(started.has_value());
    EXPECT_TRUE(model_.approve_device(started->user_code, account.user_id).has_value());
    const auto answer = model_.poll_device_auth({started->device_code});
    EXPECT_TRUE(answer.has_value());
    return *answer;
  }

  std::string create_set(const std::string& token, const std::string& device_id,
                         std::string key_id = "key-a") {
    api::CreateRemoteBackupSet set;
    set.device_id = device_id;
    set.name = "Documents";
    set.paths = {"C:/Users/alice/Documents"};
    set.encryption.client_master_key_id = std::move(key_id);
    const auto created = model_.create_backup_set(token, set);
    EXPECT_TRUE(created.has_value()) << (created ? "" : created.error().message);
    return created->id;
  }

  std::string create_point(const std::string& token, const std::string& set_id,
                           std::string local_id = "run-1",
                           std::string start = "2026-01-01T10:00:00+00:00") {
    const auto created = model_.create_restore_point(
        token, set_id, new_point(std::move(local_id), std::move(start)));
    EXPECT_TRUE(created.has_value());
    return created->id;
  }

  core::ManualClock clock_;
  CloudModel model_;
};

TEST_F(CloudModelTest, DeviceSignInEndsAsTheUserDecidesOrLapses) {
  enum class Step { Nothing, Approve, Deny, Expire };
  struct Case {
    Step step;
    int error_status;  // 0: a 2xx answer
    std::string word;
  };
  // Worked cases: no action polls as pending with no token; approval gives approved with an access
  // token; denial fails with 403 "denied"; advancing exactly the 900-second lifetime fails with
  // 410 "expired". Expire comes last, since its clock advance stays for the rest of the test.
  const Case cases[] = {
      {Step::Nothing, 0, "pending"},
      {Step::Approve, 0, "approved"},
      {Step::Deny, 403, "denied"},
      {Step::Expire, 410, "expired"},
  };
  const Account account = add_account();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    const auto started = model_.start_device_auth(device());
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(started->expires_in, 900);
    if (c.step == Step::Approve) {
      ASSERT_TRUE(model_.approve_device(started->user_code, account.user_id));
    }
    if (c.step == Step::Deny) {
      ASSERT_TRUE(model_.deny_device(started->user_code));
    }
    if (c.step == Step::Expire) clock_.advance(900s);

    const auto answer = model_.poll_device_auth({started->device_code});
    if (c.error_status == 0) {
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->status, c.word);
      EXPECT_EQ(answer->access_token.has_value(), c.step == Step::Approve);
    } else {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error().status, c.error_status);
      EXPECT_EQ(answer.error().poll_status, c.word);
    }
  }

  // A lapsed code can no longer be approved; an unknown one is refused.
  const auto started = model_.start_device_auth(device());
  // Past the lifetime, approving the code answers 404, and polling a code never issued answers
  // 400.
  clock_.advance(901s);
  EXPECT_EQ(model_.approve_device(started->user_code, account.user_id).error().status, 404);
  EXPECT_EQ(model_.poll_device_auth({"no-such-code"}).error().status, 400);
}

TEST_F(CloudModelTest, ApprovedDeviceIsBoundToItsSubscriberAndKeptOnSignInAgain) {
  const Account account = add_account();
  const api::LaravelPollResponse first = sign_in(account);
  ASSERT_TRUE(first.device_id && first.access_token && first.refresh_token);
  EXPECT_EQ(first.subscriber->id.value, account.subscriber_id);
  EXPECT_EQ(first.user->id.value, account.user_id);

  const auto context = model_.device_context(*first.access_token);
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(context->device->id, *first.device_id);
  EXPECT_EQ(context->subscriber->id, api::IdText{account.subscriber_id});
  // A personal subscriber's device context has no organization.
  EXPECT_FALSE(context->organization.has_value());

  // Signing in again from the same fingerprint keeps the device; another fingerprint registers a
  // different one.
  EXPECT_EQ(sign_in(account).device_id, first.device_id);
  EXPECT_NE(sign_in(account, "fp-2").device_id, first.device_id);
}

TEST_F(CloudModelTest, RefreshRotatesThePairAndTokensExpire) {
  const api::LaravelPollResponse signed_in = sign_in(add_account());
  // Refreshing returns a new pair, and the new access token authenticates.
  const auto rotated = model_.refresh_tokens({*signed_in.refresh_token});
  ASSERT_TRUE(rotated.has_value());
  EXPECT_NE(rotated->refresh_token, *signed_in.refresh_token);
  EXPECT_TRUE(model_.authenticate(rotated->access_token).has_value());

  // The spent refresh token is refused; the new one rotates again.
  EXPECT_EQ(model_.refresh_tokens({*signed_in.refresh_token}).error().status, 401);
  EXPECT_TRUE(model_.refresh_tokens({rotated->refresh_token}).has_value());
  EXPECT_EQ(model_.refresh_tokens({rotated->refresh_token}).error().status, 401);

  // After 3600 seconds the access token is refused by authenticate and by an ordinary call alike.
  clock_.advance(3600s);
  EXPECT_EQ(model_.authenticate(rotated->access_token).error().status, 401);
  EXPECT_EQ(model_.list_keys(rotated->access_token).error().status, 401);
}

TEST_F(CloudModelTest, ChunksDeduplicatePerSubscriberAndMasterKey) {
  const Account alice = add_account("Alice");
  const api::LaravelPollResponse a = sign_in(alice);
  const std::string token = *a.access_token;
  // Four restore points: two in separate sets under Alice with key-a, one under Alice with key-b,
  // and one under Bob with key-a.
  const std::string first = create_point(token, create_set(token, *a.device_id, "key-a"));
  const std::string second = create_point(token, create_set(token, *a.device_id, "key-a"));
  const std::string other_key = create_point(token, create_set(token, *a.device_id, "key-b"));
  const api::LaravelPollResponse b = sign_in(add_account("Bob"), "fp-bob");
  const std::string other_subscriber =
      create_point(*b.access_token, create_set(*b.access_token, *b.device_id, "key-a"));

  // l1 and l2 carry the same content, so they must name one chunk while l3 names another.
  const api::ChunkPlanRequest chunks = {{planned("l1", "hello"), planned("l2", "hello"),
                                            planned("l3", "world")}};
  const auto plan = model_.plan_chunks(token, first, chunks);
  ASSERT_TRUE(plan.has_value());
  // The upload list has one entry per planned chunk, even when two entries share a chunk id.
  ASSERT_EQ(plan->upload.size(), 3u);
  EXPECT_TRUE(plan->existing.empty());
  // Equal content planned twice names one chunk.
  EXPECT_EQ(plan->upload[0].chunk_id, plan->upload[1].chunk_id);
  EXPECT_NE(plan->upload[0].chunk_id, plan->upload[2].chunk_id);
  // Only the "hello" chunk is stored; "world" stays planned but unstored.
  ASSERT_TRUE(model_.storage_put(put_of(plan->upload[0], "sealed hello")));

  // Another set under the same subscriber and key finds both "hello" entries existing, while
  // "world" is still to upload under the same chunk id it was first given.
  const auto again = model_.plan_chunks(token, second, chunks);
  ASSERT_TRUE(again.has_value());
  ASSERT_EQ(again->existing.size(), 2u);
  EXPECT_EQ(again->existing[0].chunk_id, plan->upload[0].chunk_id);
  ASSERT_EQ(again->upload.size(), 1u);
  EXPECT_EQ(again->upload[0].chunk_id, plan->upload[2].chunk_id);

  for (const auto& [snapshot, plan_token] :
       {std::pair{other_key, token}, std::pair{other_subscriber, *b.access_token}}) {
    const auto separate = model_.plan_chunks(plan_token, snapshot, {{planned("l1", "hello")}});
    ASSERT_TRUE(separate.has_value());
    EXPECT_TRUE(separate->existing.empty());
    ASSERT_EQ(separate->upload.size(), 1u);
    EXPECT_NE(separate->upload[0].chunk_id, plan->upload[0].chunk_id);
  }
  // Another subscriber cannot plan into Alice's restore point.
  EXPECT_EQ(model_.plan_chunks(*b.access_token, first, chunks).error().status, 404);
}

TEST_F(CloudModelTest, StorageAcceptsOnlyASignedUnexpiredMatchingUpload) {
  const api::LaravelPollResponse a = sign_in(add_account());
  const std::string token = *a.access_token;
  const std::string point = create_point(token, create_set(token, *a.device_id));
  // Two planned chunks with different content, so their addresses name different chunks.
  const auto plan = model_.plan_chunks(token, point, {{planned("l1", "x"), planned("l2", "y")}});
  ASSERT_TRUE(plan.has_value());
  const api::ChunkUploadTarget& target = plan->upload[0];

  struct Case {
    const char* name;
    StorageRequest request;
    int status;
    std::string code;
  };
  StorageRequest wrong_hash = put_of(target, "body");
  wrong_hash.chunk_hash = sha256_hex("other");
  StorageRequest no_length = put_of(target, "body");
  no_length.content_length.reset();
  StorageRequest short_length = put_of(target, "body");
  short_length.content_length = 3;
  // The path of the second chunk with the signature of the first.
  const std::string first_target = target_of(target.chunk_url);
  const std::string second_target = target_of(plan->upload[1].chunk_url);
  StorageRequest other_chunk = put_of(target, "body");
  // Splices the second chunk's path with the first chunk's query, so a signature valid for one
  // chunk is tried on another.
  other_chunk.target = second_target.substr(0, second_target.find('?')) +
                       first_target.substr(first_target.find('?'));
  StorageRequest as_get = put_of(target, "body");
  as_get.method = "GET";
  const Case cases[] = {
      {"hash of another body", wrong_hash, 400, "hash_mismatch"},
      {"no Content-Length", no_length, 411, "length_required"},
      {"short Content-Length", short_length, 400, "length_mismatch"},
      {"signature of another chunk", other_chunk, 403, "signature_invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto put = model_.storage_put(c.request);
    ASSERT_FALSE(put.has_value());
    EXPECT_EQ(put.error().status, c.status);
    EXPECT_EQ(put.error().code, c.code);
  }
  // An upload address does not serve downloads.
  EXPECT_EQ(model_.storage_get(as_get).error().code, "signature_invalid");
  // None of the refused requests stored anything for the chunk.
  EXPECT_EQ(model_.stored_chunk_body(target.chunk_id), std::nullopt);

  // At exactly 900 seconds the address is refused; planning the still unstored chunk again gives
  // the same chunk id with a fresh address that works.
  clock_.advance(900s);
  EXPECT_EQ(model_.storage_put(put_of(target, "body")).error().code, "url_expired");
  const auto renewed = model_.plan_chunks(token, point, {{planned("l1", "x")}});
  ASSERT_TRUE(renewed.has_value());
  ASSERT_EQ(renewed->upload.size(), 1u);
  EXPECT_EQ(renewed->upload[0].chunk_id, target.chunk_id);
  ASSERT_TRUE(model_.storage_put(put_of(renewed->upload[0], "body")));
  EXPECT_EQ(model_.stored_chunk_body(target.chunk_id), "body");
}

TEST_F(CloudModelTest, RestorePointCreateIsIdempotentOnTheLocalId) {
  const api::LaravelPollResponse a = sign_in(add_account());
  const std::string token = *a.access_token;
  const std::string set = create_set(token, *a.device_id);
  const std::string point = create_point(token, set, "run-1");
  // Finishing with "uploading" records that status without completing the point.
  ASSERT_TRUE(model_.finish_restore_point(token, point, finish("uploading")));

  // An interrupted run asks again and learns the state it left behind.
  const auto again =
      model_.create_restore_point(token, set, new_point("run-1", "2026-01-01T11:00:00+00:00"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->id, point);
  EXPECT_EQ(again->status, "uploading");
  // The local id is scoped to its set: another local id, or the same one in another set, makes a
  // new point.
  EXPECT_NE(create_point(token, set, "run-2"), point);
  EXPECT_NE(create_point(token, create_set(token, *a.device_id), "run-1"), point);
  EXPECT_EQ(model_.get_restore_point(token, point)->status, "uploading");
}

TEST_F(CloudModelTest, RestorePointsPageNewestFirstByStartTimeAndId) {
  const api::LaravelPollResponse a = sign_in(add_account());
  const std::string token = *a.access_token;
  const std::string set = create_set(token, *a.device_id);
  // Two share a start time, so the id orders them.
  const std::string starts[] = {"2026-01-01T10:00:00+00:00", "2026-01-03T10:00:00+00:00",
                                "2026-01-02T10:00:00+00:00", "2026-01-02T10:00:00+00:00",
                                "2026-01-05T10:00:00+00:00"};
  for (int i = 0; i < 5; ++i) create_point(token, set, "run-" + std::to_string(i), starts[i]);

  std::vector<api::Snapshot> seen;
  // Pages of 2 use the last entry's start time and id as the next cursor; five points give pages
  // of 2, 2 and 1, and the loop stops at an empty page or after four requests.
  PageRequest page{2, {}, {}};
  for (int request = 0; request < 4; ++request) {
    const auto listed = model_.list_restore_points(token, set, page);
    ASSERT_TRUE(listed.has_value());
    if (listed->empty()) break;
    seen.insert(seen.end(), listed->begin(), listed->end());
    page.before = listed->back().start_time;
    page.before_id = listed->back().id;
  }
  ASSERT_EQ(seen.size(), 5u);
  for (std::size_t i = 1; i < seen.size(); ++i) {
    // Strictly decreasing pairs across pages mean no point is repeated or skipped out of order.
    EXPECT_GT(std::pair(seen[i - 1].start_time, seen[i - 1].id),
              std::pair(seen[i].start_time, seen[i].id));
  }
  EXPECT_EQ(seen.front().start_time, starts[4]);
  EXPECT_EQ(seen.back().start_time, starts[0]);

  // A page size of 0 is refused with 422, as is a before time without a before_id.
  EXPECT_EQ(model_.list_restore_points(token, set, {0, {}, {}}).error().status, 422);
  EXPECT_EQ(model_.list_restore_points(token, set, {2, starts[0], {}}).error().status, 422);
}

class ImmutableCloudModelTest : public CloudModelTest {
 protected:
  ImmutableCloudModelTest() : CloudModelTest(ModelOptions{.immutability = 600s}) {}
};

TEST_F(ImmutableCloudModelTest, DeletionWaitsUntilRestorePointsAreNoLongerImmutable) {
  const api::LaravelPollResponse a = sign_in(add_account());
  const std::string token = *a.access_token;
  const std::string set = create_set(token, *a.device_id);
  const std::string point = create_point(token, set);
  // immutable_until is the unadvanced clock's time plus the 600 seconds, written as text.
  EXPECT_EQ(model_.get_restore_point(token, point)->immutable_until, "2023-11-14T22:23:20+00:00");

  // While the point is immutable it cannot be deleted, and its set is refused with 409
  // snapshots_protected.
  EXPECT_EQ(model_.delete_restore_point(token, point).error().code, "snapshot_immutable");
  const auto protected_set = model_.delete_backup_set(token, set);
  ASSERT_FALSE(protected_set.has_value());
  EXPECT_EQ(protected_set.error().status, 409);
  EXPECT_EQ(protected_set.error().code, "snapshots_protected");

  // At exactly 600 seconds the point is no longer immutable and deletion succeeds.
  clock_.advance(600s);
  ASSERT_TRUE(model_.delete_restore_point(token, point));
  EXPECT_EQ(model_.get_restore_point(token, point).error().status, 404);
  ASSERT_TRUE(model_.delete_backup_set(token, set));
  // A deleted set stays listed as deleted and takes no more writes.
  EXPECT_EQ(model_.list_backup_sets(token, SetScope::Device)->at(0).status, "deleted");
  EXPECT_EQ(model_.update_backup_set(token, set, {}).error().status, 404);
}

TEST_F(CloudModelTest, ManifestNeedsEveryChunkStoredAndCompletesTheRestorePoint) {
  const api::LaravelPollResponse a = sign_in(add_account());
  const std::string token = *a.access_token;
  const std::string point = create_point(token, create_set(token, *a.device_id));
  const auto plan = model_.plan_chunks(token, point, {{planned("l1", "abc"), planned("l2", "de")}});
  ASSERT_TRUE(plan.has_value());
  ASSERT_TRUE(model_.storage_put(put_of(plan->upload[0], "sealed-abc")));

  const std::vector<api::ManifestFile> manifest = {
      {"/Documents/notes.txt", "file", 5, 1'700'000'000, "0644", sha256_hex("abcde"),
       std::vector<api::ChunkRef>{{plan->upload[0].chunk_id, 0, 3},
                                  {plan->upload[1].chunk_id, 3, 2}}},
      {"/Documents/empty.txt", "file", 0, 1'700'000'000, "0444", sha256_hex(""), std::nullopt},
      {"/Documents", "directory", 0, 1'700'000'000, "0755", std::nullopt, std::nullopt},
  };
  // The second chunk is not stored yet, so the manifest is refused with 422 missing_chunks, and
  // without a manifest the point cannot be completed.
  const auto missing = model_.register_manifest(token, point, {manifest});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().status, 422);
  EXPECT_EQ(missing.error().code, "missing_chunks");
  EXPECT_EQ(model_.finish_restore_point(token, point, finish("completed")).error().code,
            "manifest_required");

  ASSERT_TRUE(model_.storage_put(put_of(plan->upload[1], "sealed-de")));
  std::vector<api::ManifestFile> gap = manifest;
  // Three bad variants, each refused with 422: offset 4 leaves byte 3 uncovered, a path listed
  // twice, and an entry below a file's path.
  gap[0].chunks->at(1).offset = 4;
  std::vector<api::ManifestFile> twice = manifest;
  twice.push_back(manifest[1]);
  std::vector<api::ManifestFile> below_file = manifest;
  below_file.push_back({"/Documents/empty.txt/inner", "directory", 0, 0, "0755", {}, {}});
  for (const auto& bad : {gap, twice, below_file}) {
    EXPECT_EQ(model_.register_manifest(token, point, {bad}).error().status, 422);
  }
  ASSERT_TRUE(model_.register_manifest(token, point, {manifest}));
  ASSERT_TRUE(
      model_.finish_restore_point(token, point, finish("completed", "2026-01-01T10:05:00+00:00")));
  EXPECT_EQ(model_.finish_restore_point(token, point, finish("failed")).error().code,
            "snapshot_finished");
}

TEST_F(CloudModelTest, TreeAndDownloadDescriptorsComeFromTheManifest) {
  const api::LaravelPollResponse a = sign_in(add_account());
  const std::string token = *a.access_token;
  const std::string point = create_point(token, create_set(token, *a.device_id));
  const auto plan = model_.plan_chunks(token, point, {{planned("l1", "abc")}});
  ASSERT_TRUE(model_.storage_put(put_of(plan->upload[0], "sealed-abc")));
  ASSERT_TRUE(model_.register_manifest(
      token, point,
      {{{"/Docs/Tax/2025.pdf", "file", 3, 1'700'000'000, "0644", sha256_hex("abc"),
         std::vector<api::ChunkRef>{{plan->upload[0].chunk_id, 0, 3}}},
        {"/Docs", "directory", 0, 1'600'000'000, "0755", std::nullopt, std::nullopt}}}));

  // Non-recursive listing of the root shows only Docs, with no children; its mtime is the
  // manifest's integer seconds written as UTC text.
  const auto top = model_.snapshot_tree(token, point, std::nullopt, false);
  ASSERT_TRUE(top.has_value());
  ASSERT_EQ(top->entries.size(), 1u);
  EXPECT_EQ(top->entries[0].name, "Docs");
  EXPECT_EQ(top->entries[0].mtime, "2020-09-13T12:26:40+00:00");
  EXPECT_FALSE(top->entries[0].children.has_value());

  // "Tax" is not in the manifest and is implied by the file below it.
  const auto tax = model_.snapshot_tree(token, point, "Docs/Tax/", false);
  ASSERT_TRUE(tax.has_value());
  ASSERT_EQ(tax->entries.size(), 1u);
  const api::FileEntry& file = tax->entries[0];
  EXPECT_EQ(file.path, "/Docs/Tax/2025.pdf");
  ASSERT_TRUE(file.file_id.has_value());
  // The recursive tree from "/" goes Docs, then Tax, then the file, with the same file id.
  const auto whole = model_.snapshot_tree(token, point, "/", true);
  EXPECT_EQ(whole->entries[0].children->at(0).children->at(0).file_id, file.file_id);
  EXPECT_EQ(model_.snapshot_tree(token, point, "Docs/Tax/2025.pdf", false).error().status, 404);

  const auto descriptors = model_.restore_urls(token, {"download", {*file.file_id}});
  ASSERT_TRUE(descriptors.has_value());
  const api::RestoreUrlResponse& descriptor = descriptors->files.at(0);
  // The file hash and each chunk hash are the plaintext SHA-256, which the client needs to derive
  // chunk keys.
  EXPECT_EQ(descriptor.hash, sha256_hex("abc"));
  // Expiry is the unadvanced clock plus the 900-second address lifetime.
  EXPECT_EQ(descriptor.expires_at, "2023-11-14T22:28:20+00:00");
  ASSERT_EQ(descriptor.chunks.size(), 1u);
  EXPECT_EQ(descriptor.chunks[0].hash, sha256_hex("abc"));
  const StorageRequest get{
      "GET", target_of(descriptor.chunks[0].url), std::nullopt, std::nullopt, {}};
  EXPECT_EQ(model_.storage_get(get), "sealed-abc");

  // After 900 seconds the download address is refused; restore_url for one file gives fresh
  // addresses that work.
  clock_.advance(900s);
  EXPECT_EQ(model_.storage_get(get).error().code, "url_expired");
  const auto renewed = model_.restore_url(token, *file.file_id, {"download"});
  ASSERT_TRUE(renewed.has_value());
  EXPECT_EQ(model_.storage_get({"GET", target_of(renewed->chunks[0].url), {}, {}, {}}),
            "sealed-abc");
  // An empty id list answers 422 and an unknown id 404.
  EXPECT_EQ(model_.restore_urls(token, {"download", {}}).error().status, 422);
  EXPECT_EQ(model_.restore_urls(token, {"download", {"unknown"}}).error().status, 404);

  // A manifest sent again replaces the tree that was listed before it.
  ASSERT_TRUE(model_.register_manifest(
      token, point,
      {{{"/Music/song.mp3", "file", 3, 1'700'000'000, "0644", sha256_hex("abc"),
         std::vector<api::ChunkRef>{{plan->upload[0].chunk_id, 0, 3}}}}}));
  const auto replaced = model_.snapshot_tree(token, point, "/", false);
  ASSERT_TRUE(replaced.has_value());
  ASSERT_EQ(replaced->entries.size(), 1u);
  EXPECT_EQ(replaced->entries[0].name, "Music");
}

TEST_F(CloudModelTest, QuotaAndSubscriptionRefusalsCarryTheirCodes) {
  const Account account = add_account("Alice", SubscriberSetup{.quota_bytes = 10});
  const api::LaravelPollResponse a = sign_in(account);
  const std::string token = *a.access_token;
  const std::string set = create_set(token, *a.device_id);
  const std::string point = create_point(token, set);

  // Content already stored costs nothing; new content must fit the quota.
  const auto plan = model_.plan_chunks(token, point, {{planned("l1", "12345678")}});
  // Storing the 8-byte body leaves 8 of the 10 quota bytes used.
  ASSERT_TRUE(model_.storage_put(put_of(plan->upload[0], "8 bytes!")));
  EXPECT_EQ(model_.device_context(token)->subscription->used_bytes, 8u);
  // Worked: l1 is already stored and costs nothing, l2 adds 2, so 8 + 2 = 10 fits the 10-byte
  // quota; l3 alone is 3 bytes and 8 + 3 = 11 exceeds it, refused with 403 quota_exceeded.
  EXPECT_TRUE(model_.plan_chunks(token, point, {{planned("l1", "12345678"), planned("l2", "12")}}));
  const auto over = model_.plan_chunks(token, point, {{planned("l3", "123")}});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().status, 403);
  EXPECT_EQ(over.error().code, "quota_exceeded");

  ASSERT_TRUE(
      model_.set_subscription(account.subscriber_id, SubscriberSetup{.subscription_active = false}));
  EXPECT_EQ(model_.create_restore_point(token, set, new_point("run-2", "t")).error().status, 402);
  EXPECT_EQ(model_.update_backup_set(token, set, {}).error().code, "subscription_required");
}

TEST_F(CloudModelTest, DeviceEventsAreDeliveredAfterTheCursor) {
  // An organization-type subscriber: the sign-in answer names it as the organization and the
  // device context carries it.
  const Account org = add_account("Acme", SubscriberSetup{.type = "organization"});
  const api::LaravelPollResponse a = sign_in(org);
  const std::string token = *a.access_token;
  EXPECT_EQ(a.organization_id, org.subscriber_id);
  EXPECT_EQ(model_.device_context(token)->organization->id, org.subscriber_id);

  api::OrgPolicy policy;
  policy.organization_id = org.subscriber_id;
  policy.name = "Finance";
  policy.rules = {api::PolicyRule{"%USERPROFILE%\\Documents"}};
  // Storing a policy and then changing the subscription queue one event each, in that order.
  ASSERT_TRUE(model_.put_org_policy(policy));
  ASSERT_TRUE(model_.set_subscription(org.subscriber_id, SubscriberSetup{.type = "organization"}));
  ASSERT_EQ(model_.org_policies(token)->data.size(), 1u);

  // From cursor 0 with a limit of 1 only the policy event comes; polling from the returned cursor
  // gives the subscription event, and beyond that nothing, with the cursor unchanged.
  const auto first = model_.poll_device_events(token, 0, 1);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->events.size(), 1u);
  EXPECT_EQ(first->events[0].event, "policies.invalidated");
  const auto rest = model_.poll_device_events(token, first->cursor, 100);
  ASSERT_EQ(rest->events.size(), 1u);
  EXPECT_EQ(rest->events[0].event, "subscription.changed");
  const auto none = model_.poll_device_events(token, rest->cursor, 100);
  EXPECT_TRUE(none->events.empty());
  EXPECT_EQ(none->cursor, rest->cursor);

  // A personal subscriber sees no organisation policy.
  const api::LaravelPollResponse b = sign_in(add_account("Bob"), "fp-bob");
  EXPECT_TRUE(model_.org_policies(*b.access_token)->data.empty());
  // Bob's device receives none of the organization's events.
  EXPECT_TRUE(model_.poll_device_events(*b.access_token, 0, 100)->events.empty());
}

}  // namespace
}  // namespace ormavel::cloudsim
