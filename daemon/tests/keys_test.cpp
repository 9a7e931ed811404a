/*
 * Checks the daemon's handling of the client master key against a cloud simulator. It covers
 * sending one key to the server's key store, choosing the key for the latest plan, escrowing the
 * keys the plans use, and exporting and importing the key as a recovery phrase. Most tests are
 * tables run with a fresh RouteFixture per case, where an arrange step scripts a fault, stops the
 * simulator or clears sign-in state before the call. Checks look at the requests the simulator
 * received, reads and entries of the in-memory secure store, logged lines and the state left on
 * the app.
 */
#include <algorithm>
#include <sstream>

#include "keys/escrow.h"
#include "keys/key_store.h"
#include "log_capture.h"
#include "ormavel/core/json/value.h"
#include "ormavel/core/recovery/phrase.h"
#include "route_test_support.h"

namespace ormavel::daemon::state::testing {
namespace {

using cloudsim::ScriptedFault;
using keys::KeyStoreError;
// The route pattern that scripted faults and request lookups match; the key's id takes the place
// of :key_id, as in /api/v1/keys/<id>.
const std::string kPutKey = "/keys/:key_id";
// Failures that come from talking to the server start with this text; local refusals such as "Not
// authenticated" do not.
const std::string kPrefix = "Could not reach the key store on the server: ";
const MasterKey K1 = key_of(1), K2 = key_of(2), K3 = key_of(3);

TEST(KeyStore, StoreAnswersTable) {
  struct Case {
    const char* name;
    std::function<void(RouteFixture&)> arrange;
    std::optional<KeyStoreError::Kind> kind;  // none: success
    std::string message;                      // the start of the message
  };
  // Builds an arrange step that makes the simulator answer the key PUT with the given status and
  // body instead of its own answer.
  auto answers = [](unsigned status, std::string body) {
    return [=](RouteFixture& r) { r.cloud.sim->add_fault(ScriptedFault::answer("PUT", kPutKey, status, body)); };
  };
  // A 2xx whose body parses as JSON counts as stored, trailing blanks included, but an empty body
  // or text after the JSON is a failure. A refused connection is the only Unreachable case. A 503
  // passes the server's text through, and a 402 is reported as a subscription problem.
  const std::vector<Case> cases = {
      {"the simulator's own answer", [](RouteFixture&) {}, std::nullopt, ""},
      {"empty object", answers(200, "{}"), std::nullopt, ""},
      {"null with trailing blanks", answers(201, "null \r\n"), std::nullopt, ""},
      {"empty 2xx body", answers(204, ""), KeyStoreError::Kind::Failed, kPrefix + "Invalid response: Failed to parse response from "},
      {"trailing text", answers(200, "{} x"), KeyStoreError::Kind::Failed, kPrefix + "Invalid response: "},
      {"503", answers(503, "busy"), KeyStoreError::Kind::Failed, kPrefix + "Server error: busy"},
      {"402", answers(402, "{}"), KeyStoreError::Kind::Failed, kPrefix + "Active subscription required"},
      {"refused connection", [](RouteFixture& r) { r.cloud.sim->stop(); }, KeyStoreError::Kind::Unreachable,
       kPrefix + "HTTP error: "},
      {"no sign-in", [](RouteFixture& r) { r.app->fields().access_token_cell->set(std::nullopt); },
       KeyStoreError::Kind::Failed, "Not authenticated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RouteFixture r;
    ASSERT_TRUE(r.cloud.sim);
    c.arrange(r);
    LogCapture log;
    auto stored = keys::store_key_on_server(*r.app, K1);
    if (!c.kind) {
      ASSERT_TRUE(stored) << stored.error().text;
      // On success exactly one PUT went out, carrying the key under its id in the path and alone
      // in the body, as a single "key" member holding its padded base64 text, 44 characters long.
      const auto puts = r.cloud.sim->requests_to("PUT", kPutKey);
      ASSERT_EQ(puts.size(), 1u);
      EXPECT_EQ(puts[0].path, "/api/v1/keys/" + core::crypto::cmk_id(K1));
      auto body = core::json::parse(puts[0].body).value();
      ASSERT_EQ(body.object()->size(), 1u);
      const std::string* sent = body.find("key")->string();
      EXPECT_EQ(sent->size(), 44u);
      EXPECT_EQ(*sent, b64(K1));
      continue;
    }
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().kind, *c.kind);
    EXPECT_TRUE(stored.error().text.starts_with(c.message)) << stored.error().text;
    // Only the signed-out case ends in the bare local message; every other failure carries more
    // text.
    EXPECT_EQ(stored.error().text == "Not authenticated", std::string(c.name) == "no sign-in");
    // Whatever went wrong, the key's base64 text must never reach the log.
    for (const auto& line : log.messages()) EXPECT_EQ(line.find(b64(K1)), std::string::npos) << line;
  }
}

// find_key_for_latest_plan takes records of a name and a key id and returns a pointer into the
// candidates. It consumes records from the back, so the last record is tried first. Unmatched
// records are dropped, and on a match the earlier records stay in place. For t1 with K1's id and
// t2 with K2's id, t2 is tried first, K2 matches and t1 is left, so one record remains.
TEST(KeyStore, KeyForTheLatestPlan) {
  using Records = std::vector<std::pair<std::string, std::string>>;
  const std::string a = core::crypto::cmk_id(K1), b = core::crypto::cmk_id(K2);
  const std::vector<MasterKey> both = {K1, K2};
  struct Case {
    const char* name;
    Records records;
    std::vector<MasterKey> candidates;
    std::optional<MasterKey> expected;
    std::size_t left;
  };
  const std::vector<Case> cases = {
      {"second candidate matches", {{"t", b}}, both, K2, 0},
      {"both match: candidate order", {{"t", a}}, {K1, K1}, K1, 0},
      {"later record first, earlier left", {{"t1", a}, {"t2", b}}, both, K2, 1},
      {"no record matches", {{"t1", "x"}, {"t2", "y"}}, both, std::nullopt, 0},
      {"no candidates", {{"t1", a}}, {}, std::nullopt, 0},
      {"no records", {}, both, std::nullopt, 0},
  };
  // Each case is copied because the call removes records from the vector it is given.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    const MasterKey* found = keys::find_key_for_latest_plan(c.records, c.candidates);
    EXPECT_EQ(found ? std::optional(*found) : std::nullopt, c.expected);
    EXPECT_EQ(c.records.size(), c.left);
  }
}

// Escrow sends the cached key and then the keys of the cloud plans to the key store, each key once
// and in that order.
TEST(KeyEscrow, StoresTheKeysInUse) {
  const std::string id1 = core::crypto::cmk_id(K1), id2 = core::crypto::cmk_id(K2), id3 = core::crypto::cmk_id(K3);
  struct Case {
    const char* name;
    std::optional<MasterKey> cached;
    std::vector<std::string> plan_keys;
    std::vector<std::pair<std::string, MasterKey>> slots;  // key id slot -> key held there
    std::function<void(RouteFixture&)> arrange;
    std::string error;
    std::vector<MasterKey> sent;  // in order
    int slot_loads;
  };
  auto none = [](RouteFixture&) {};
  // A key id equal to the cached key's id needs no slot read, and a repeated id is read once; so
  // plans id2, id2, id1 with K1 cached cost one read. An id with no slot is skipped after its
  // read, and a slot holding a key with another id is not sent. A failing listing or a missing
  // refresh token stops everything before any key is sent, and a failing store stops the keys
  // after it.
  const std::vector<Case> cases = {
      {"cached key alone", K1, {}, {}, none, "", {K1}, 0},
      {"a plan's key from its slot, once for two plans", K1, {id2, id2, id1}, {{id2, K2}}, none, "", {K1, K2}, 1},
      {"a key this computer lacks is skipped", std::nullopt, {id3, id2}, {{id2, K2}}, none, "", {K2}, 2},
      {"a slot holding another key is not sent", std::nullopt, {id3}, {{id3, K2}}, none, "", {}, 1},
      {"first store fails, the rest are not sent", K1, {id2}, {{id2, K2}},
       [](RouteFixture& r) { r.cloud.sim->add_fault(ScriptedFault::answer("PUT", kPutKey, 503, "down")); },
       kPrefix + "Server error: down", {K1}, 1},
      {"listing needs a subscription", K1, {}, {},
       [](RouteFixture& r) { r.cloud.sim->add_fault(ScriptedFault::answer("GET", "/backup-sets", 402)); },
       kPrefix + "Active subscription required", {}, 0},
      {"signed out", K1, {}, {}, [](RouteFixture& r) { r.app->fields().refresh_token_cell->set(std::nullopt); },
       "Not authenticated", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RouteFixture r;
    ASSERT_TRUE(r.cloud.sim);
    // Each id becomes a cloud plan made with that key id.
    for (const auto& id : c.plan_keys) r.cloud.add_set(id);
    for (const auto& [id, key] : c.slots) {
      // Key slots are named after the profile, then "-key-", then the key id.
      ASSERT_TRUE(r.fx.secure->store_subscriber_cmk(r.profile + "-key-" + id, key.bytes()));
    }
    if (c.cached) r.app->fields().master_key.set(*c.cached);
    c.arrange(r);
    // Setup traffic is cleared so only escrow's requests are compared; read counts are taken as a
    // before-and-after difference for the same reason.
    r.cloud.sim->clear_requests();
    const int loads_before = r.fx.secure->memory().calls(platform::SecureStoreOperation::Read, "cmk-");
    const auto entries_before = r.fx.secure->memory().entry_count();
    auto escrowed = keys::escrow_master_key(*r.app);
    EXPECT_EQ(escrowed ? std::string() : escrowed.error(), c.error);
    std::vector<std::string> sent;
    for (const auto& put : r.cloud.sim->requests_to("PUT", kPutKey)) sent.push_back(put.path);
    std::vector<std::string> expected;
    for (const auto& key : c.sent) expected.push_back("/api/v1/keys/" + core::crypto::cmk_id(key));
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(r.fx.secure->memory().calls(platform::SecureStoreOperation::Read, "cmk-") - loads_before, c.slot_loads);
    // Escrow adds no entry to the secure store.
    EXPECT_EQ(r.fx.secure->memory().entry_count(), entries_before);
  }
}

// Joins the words with the separator placed only between them, so one word or none yields no
// separator.
std::string joined(const std::vector<std::string>& words, const std::string& blank = " ") {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : blank) + w;
  return out;
}

// Reads the "words" array of a phrase answer; an unparsable body fails the test and, like a
// missing array, yields no words.
std::vector<std::string> words_of(const core::http::ServerResponse& answer) {
  std::vector<std::string> words;
  auto body = core::json::parse(answer.body);
  EXPECT_TRUE(body) << answer.body;
  if (!body || !body->find("words")) return words;
  for (const auto& w : *body->find("words")->array()) words.push_back(*w.string());
  return words;
}

// Exporting on one computer and importing on another computer of the same account must hand over
// the first computer's key. The export stores the key on the server once, records one activity and
// sets the guide's recovery_phrase_exported flag.
TEST(RecoveryPhrase, ExportThenImportOnAFreshProfile) {
  RouteFixture first;
  ASSERT_TRUE(first.cloud.sim);
  first.app->fields().master_key.set(K1);
  LogCapture log;
  const auto exported = first.call("GET", "/api/recovery-phrase");
  ASSERT_EQ(exported.status, 200u) << exported.body;
  const auto words = words_of(exported);
  ASSERT_EQ(words.size(), 24u);
  // The answer is compact JSON, so no blank appears anywhere in it, not even between words.
  EXPECT_EQ(exported.body.find(' '), std::string::npos);
  EXPECT_EQ(first.cloud.sim->requests_to("PUT", kPutKey).size(), 1u);
  const auto activities = first.app->fields().activities.get();
  ASSERT_EQ(activities.size(), 1u);
  EXPECT_EQ(activities[0].activity_type, "recovery_phrase_exported");
  EXPECT_EQ(activities[0].message, "Recovery phrase exported");
  EXPECT_TRUE(first.app->guide_record().recovery_phrase_exported);
  // The phrase of a known key is that key's mnemonic.
  EXPECT_EQ(words, core::recovery::recovery_phrase_words(*core::recovery::mnemonic_from_key(K1.bytes())));

  // A second computer of the same account, whose profile knows no key.
  StateFixture other;
  other.config.server.api_url = first.cloud.sim->api_url();
  auto second = other.state();
  // The second computer signs in to the same simulated account and profile but caches a different
  // key, K2.
  sign_in_to(second, first.cloud, first.profile);
  second.fields().master_key.set(K2);
  auto waiting = local_plan("p1", "r1");
  waiting.status = "needs_recovery_key";
  auto failed = local_plan("p2", "r2");
  failed.status = "error";
  // Two plans wait for a recovery key, one of them listed twice, next to a failed plan whose
  // status must not change.
  second.fields().backup_sets.set({waiting, failed, waiting});
  auto router = api::build_router({api_test::kToken, nullptr}, api::handlers::route_handlers(second));
  // Doubled blanks between words and a trailing blank are accepted.
  const auto imported = api_test::serve(
      *router, api_test::request("POST", "/api/recovery-phrase", {api_test::token_header(), api_test::json_type()},
                                 R"({"phrase":")" + joined(words, "  ") + R"( "})"));
  ASSERT_EQ(imported.status, 200u) << imported.body;
  const std::string id = core::crypto::cmk_id(K1);
  EXPECT_EQ(imported.body, R"({"key_id":")" + id + R"("})");
  // The imported key replaces the cached one and is stored both as the profile's current key and
  // in its own id slot, while the replaced K2 stays in its slot.
  EXPECT_EQ(second.cached_master_key(), K1);
  const auto bytes_of = [](const MasterKey& k) { return std::vector<std::uint8_t>(k.bytes().begin(), k.bytes().end()); };
  EXPECT_EQ(other.secure->load_subscriber_cmk(first.profile).value(), bytes_of(K1));
  EXPECT_EQ(other.secure->load_subscriber_cmk(first.profile + "-key-" + id).value(), bytes_of(K1));
  EXPECT_EQ(other.secure->load_subscriber_cmk(first.profile + "-key-" + core::crypto::cmk_id(K2)).value(), bytes_of(K2));
  const auto stored = first.cloud.stored_keys();
  EXPECT_NE(std::find(stored.begin(), stored.end(), K1), stored.end());
  std::vector<std::string> statuses;
  for (const auto& p : second.backup_sets_copy()) statuses.push_back(p.status);
  // Only the plans that waited for the key move to idle, and the plan list is saved to
  // backup_sets.json.
  EXPECT_EQ(statuses, (std::vector<std::string>{"idle", "error", "idle"}));
  EXPECT_TRUE(fs::exists(other.profile(first.profile) / "backup_sets.json"));
  // No logged line may contain a phrase word standing between blanks.
  for (const auto& line : log.messages()) {
    for (const auto& w : words) EXPECT_EQ(line.find(" " + w + " "), std::string::npos) << line;
  }
}

// Every refusal answers 400 with a body holding only an "error" member, adds no secure-store entry
// and leaves no cached key. Phrases with a wrong length, an unknown word or a wrong last word are
// refused before any request. The checks for verification, a running operation and a profile come
// only after the key store has been sent the key.
TEST(RecoveryPhrase, ImportRefusals) {
  const auto words = core::recovery::recovery_phrase_words(*core::recovery::mnemonic_from_key(K1.bytes()));
  // Replaces one word of K1's phrase; the checksum case picks "zoo" unless the last word already
  // is "zoo", so that word always changes.
  auto with = [&](std::size_t index, std::string word) {
    auto changed = words;
    changed[index] = std::move(word);
    return joined(changed);
  };
  struct Case {
    const char* name;
    std::string phrase;
    std::function<void(RouteFixture&)> arrange;
    std::string error;
    bool key_store_asked;
  };
  auto none = [](RouteFixture&) {};
  const std::string invalid = "Invalid recovery phrase";
  const std::string refused = "Sign in and finish active operations before importing a recovery phrase";
  // Only 24-word phrases are accepted: a phrase that is valid as twelve words is refused like any
  // other bad one.
  const std::vector<Case> cases = {
      {"wrong checksum word", with(23, words[23] == "zoo" ? "abandon" : "zoo"), none, invalid, false},
      {"23 words", joined(std::vector(words.begin(), words.end() - 1)), none, invalid, false},
      {"unknown word", with(5, "notaword"), none, invalid, false},
      {"twelve words of a valid phrase", "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about",
       none, invalid, false},
      {"signed out", joined(words), [](RouteFixture& r) { r.app->fields().access_token_cell->set(std::nullopt); },
       "Not authenticated", false},
      {"key store down", joined(words), [](RouteFixture& r) { r.cloud.sim->stop(); }, kPrefix + "HTTP error: ", false},
      {"not verified", joined(words), [](RouteFixture& r) { r.app->fields().verified = false; }, refused, true},
      {"backup running", joined(words), [](RouteFixture& r) { r.app->set_current_operation(OperationStatus{"backup"}); },
       refused, true},
      {"no profile", joined(words), [](RouteFixture& r) { store::set_active_profile_dir(r.app->fields().cells, std::nullopt); },
       "No subscriber profile", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RouteFixture r;
    ASSERT_TRUE(r.cloud.sim);
    c.arrange(r);
    const auto entries = r.fx.secure->memory().entry_count();
    const auto answer = r.call("POST", "/api/recovery-phrase", R"({"phrase":")" + c.phrase + R"("})");
    EXPECT_EQ(answer.status, 400u);
    auto body = core::json::parse(answer.body).value();
    EXPECT_TRUE(body.find("error")->string()->starts_with(c.error)) << answer.body;
    EXPECT_EQ(body.object()->size(), 1u);
    // A stopped simulator receives nothing, so the key-store-down case counts no PUT.
    EXPECT_EQ(r.cloud.sim->requests_to("PUT", kPutKey).size(), c.key_store_asked ? 1u : 0u);
    EXPECT_EQ(r.fx.secure->memory().entry_count(), entries);
    EXPECT_EQ(r.app->cached_master_key(), std::nullopt);
  }
}

// Export needs sign-in and is refused with 401 before any request. If storing the key on the
// server fails, the answer is 500 and neither the activity nor the guide flag is recorded.
TEST(RecoveryPhrase, ExportRefusals) {
  RouteFixture signed_out(false);
  signed_out.app->fields().authenticated.set(false);
  const auto refused = signed_out.call("GET", "/api/recovery-phrase");
  EXPECT_EQ(refused.status, 401u);
  EXPECT_EQ(refused.body, R"({"error":"Authentication is required to export the recovery phrase"})");
  EXPECT_TRUE(signed_out.cloud.sim->requests().empty());

  RouteFixture down;
  ASSERT_TRUE(down.cloud.sim);
  down.app->fields().master_key.set(K1);
  down.cloud.sim->stop();
  const auto failed = down.call("GET", "/api/recovery-phrase");
  EXPECT_EQ(failed.status, 500u);
  EXPECT_TRUE(failed.body.starts_with(R"({"error":")" + kPrefix)) << failed.body;
  EXPECT_TRUE(down.app->fields().activities.get().empty());
  EXPECT_FALSE(down.app->guide_record().recovery_phrase_exported);

  // A brand-new subscriber: the first export creates the key, the second shows the same words.
  RouteFixture fresh;
  ASSERT_TRUE(fresh.cloud.sim);
  const auto once = words_of(fresh.call("GET", "/api/recovery-phrase"));
  EXPECT_EQ(once.size(), 24u);
  EXPECT_EQ(words_of(fresh.call("GET", "/api/recovery-phrase")), once);
  // Repeated exports reuse the key created by the first, so the server holds exactly one key.
  EXPECT_EQ(fresh.cloud.stored_keys().size(), 1u);
}

}  // namespace
}  // namespace ormavel::daemon::state::testing
