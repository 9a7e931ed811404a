/*
 * Tests for the release-manifest functions: Ed25519 checking with a fixed key and signature,
 * verify_release_manifest against single changes to a correctly signed release,
 * select_platform_release with many asset addresses and bases, release_base_url with the
 * environment override set and unset, and fetch_release_manifest against a local TLS server. Each
 * table case starts from a fresh copy of the valid input, so a failure comes from that one change
 * alone. The ManifestFetch fixture gives each test a client that trusts a CA written to a
 * temporary folder, and a server whose replies come from the answer_ callback that the test sets.
 */
#include "update/release_manifest.h"

#include <gtest/gtest.h>

#include "ormavel/core/crypto/digest.h"
#include "release_signing.h"
#include "scoped_env.h"
#include "test_dir.h"
#include "tls_test_server.h"

namespace ormavel::ui::update {
namespace {

using update_testing::signed_release;
using update_testing::SigningKey;

// Sixty-four lowercase hex characters is the digest form the verification cases accept; the
// "uppercase sha256" and "short sha256" cases show that changing the case or the length is
// rejected.
const std::string kSha(64, 'a');

// The same key and signature pass over the empty message, fail when one byte is added, and fail
// when the signature is cut to 63 bytes, because ed25519_verify refuses any signature length other
// than 64.
TEST(ReleaseSignature, Rfc8032FirstVector) {
  const auto key = *core::from_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const auto signature = *core::from_hex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe"
      "24655141438e7a100b");
  EXPECT_TRUE(ed25519_verify(key, signature, ""));
  EXPECT_FALSE(ed25519_verify(key, signature, "x"));
  EXPECT_FALSE(ed25519_verify(key, std::span(signature).first(63), ""));
}

// The error texts tell the failing checks apart: a missing key gives the disabled text, and an
// odd-length or non-hex key gives the key-encoding error. A 62-character key decodes to 31 bytes
// and gives the general invalid text. A valid key that does not match the signer gives the
// signature failure.
TEST(ReleaseVerification, ChecksInOrder) {
  const SigningKey key;
  const SigningKey other_key;
  const auto settings = update_testing::settings_for(key);
  const std::string url = "https://downloads.ormavel.example/i.exe";
  const std::string invalid = "Invalid signed release manifest";
  const std::string bad_signature = "Release signature verification failed";

  struct Case {
    std::string name;
    std::function<void(PlatformRelease&, ReleaseSettings&, std::optional<std::string>&)> change;
    std::optional<UpdateError> error;
  };
  // Re-signing after a field change keeps the signature valid, so a case that uses it can only
  // fail on the field's own rule. Cases that change a signed field without re-signing, such as
  // "other size", fail as bad_signature instead.
  auto resign = [&](PlatformRelease& r) { r.signature = key.sign_hex(signed_release_message(r, update_testing::kTag)); };
  // Edge cases in the table: a size of 2^31 passes but 2^31+1 fails, so kMaxInstallerSize is an
  // inclusive bound, and a size of 0 is rejected. A "v" prefix passes, while leading blanks, line
  // feeds and pre-release versions fail. An uppercased signature verifies without re-signing, so
  // signature hex is read in either case. A 126-character signature decodes to 63 bytes and fails
  // only at verification.
  const std::vector<Case> cases = {
      {"valid", [](auto&, auto&, auto&) {}, std::nullopt},
      {"no key", [](auto&, auto& s, auto&) { s.public_key_hex.reset(); },
       UpdateError::other(std::string(kUpdatesDisabledText))},
      {"odd key", [](auto&, auto& s, auto&) { s.public_key_hex->pop_back(); },
       UpdateError::other("Invalid update verification key")},
      {"non-hex key", [](auto&, auto& s, auto&) { (*s.public_key_hex)[0] = 'g'; },
       UpdateError::other("Invalid update verification key")},
      {"short key", [](auto&, auto& s, auto&) { s.public_key_hex->resize(62); }, UpdateError::other(invalid)},
      {"other key", [&](auto&, auto& s, auto&) { s.public_key_hex = other_key.public_hex(); },
       UpdateError::other(bad_signature)},
      {"size 0", [&](auto& r, auto&, auto&) { r.size = 0; resign(r); }, UpdateError::other(invalid)},
      {"size 2^31", [&](auto& r, auto&, auto&) { r.size = 2147483648ull; resign(r); }, std::nullopt},
      {"size 2^31+1", [&](auto& r, auto&, auto&) { r.size = 2147483649ull; resign(r); }, UpdateError::other(invalid)},
      {"leading blank", [&](auto& r, auto&, auto&) { r.version = " 1.0.3"; resign(r); }, UpdateError::other(invalid)},
      {"line feed", [&](auto& r, auto&, auto&) { r.version = "1.0.3\n1"; resign(r); }, UpdateError::other(invalid)},
      {"pre-release", [&](auto& r, auto&, auto&) { r.version = "1.0.3-beta.1"; resign(r); },
       UpdateError::other(invalid)},
      {"v prefix", [&](auto& r, auto&, auto&) { r.version = "v1.0.3"; resign(r); }, std::nullopt},
      {"empty platform", [&](auto& r, auto&, auto&) { r.platform = ""; resign(r); }, UpdateError::other(invalid)},
      {"uppercase sha256", [&](auto& r, auto&, auto&) { r.sha256 = std::string(64, 'A'); resign(r); },
       UpdateError::other(invalid)},
      {"short sha256", [&](auto& r, auto&, auto&) { r.sha256.pop_back(); resign(r); }, UpdateError::other(invalid)},
      {"uppercase signature",
       [](auto& r, auto&, auto&) { for (auto& c : r.signature) c = static_cast<char>(std::toupper(c)); },
       std::nullopt},
      {"odd signature", [](auto& r, auto&, auto&) { r.signature.pop_back(); },
       UpdateError::other("Invalid release signature encoding")},
      {"short signature", [](auto& r, auto&, auto&) { r.signature.resize(126); }, UpdateError::other(bad_signature)},
      {"signed for another platform",
       [&](auto& r, auto&, auto&) {
         // The copy differs only in its platform line. A signature made for it fails against r,
         // which shows that the platform is part of the signed message.
         PlatformRelease other = r;
         other.platform = "windows-aarch64";
         r.signature = key.sign_hex(signed_release_message(other, update_testing::kTag));
       },
       UpdateError::other(bad_signature)},
      {"other size", [](auto& r, auto&, auto&) { r.size += 1; }, UpdateError::other(bad_signature)},
      {"other url", [](auto& r, auto&, auto&) { r.url = "https://ormavel.example/other.exe"; }, std::nullopt},
      {"expected version", [](auto&, auto&, auto& e) { e = "1.0.3"; }, std::nullopt},
      {"release changed before the signature",
       [](auto& r, auto&, auto& e) {
         // The release is 1.0.3 but 1.0.2 was approved, and the signature is all zeros. The result
         // is ReleaseChanged rather than a signature failure, so the version comparison comes
         // before verification.
         e = "1.0.2";
         r.signature = std::string(128, '0');
       },
       UpdateError::release_changed()},
  };
  // Every case starts from a newly signed release (version 1.0.3, size 100), its own copy of the
  // settings and no approved version.
  for (const auto& c : cases) {
    auto release = signed_release(key, "1.0.3", kSha, 100, url);
    auto s = settings;
    std::optional<std::string> expected;
    c.change(release, s, expected);
    const auto result = verify_release_manifest(release, s, expected);
    if (c.error) {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), *c.error) << c.name << ": " << result.error().message();
    } else {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().message();
    }
  }
  // The signed message has five lines: scheme tag, version, platform, sha256 and the decimal size,
  // each ended by a line feed. The url and signature are not in it, which is why the "other url"
  // case still verifies.
  EXPECT_EQ(signed_release_message(signed_release(key, "1.0.3", kSha, 100, url), update_testing::kTag),
            "ormavel-update-v1\n1.0.3\nwindows-x86_64\n" + kSha + "\n100\n");
}

// With the built-in base, the asset host must equal a trusted host or be a subdomain of one, and a
// port is allowed. Lookalike hosts that only share a prefix or add a suffix are rejected. Scheme
// and host are compared without regard to case. With a mirror base, an https asset on the mirror's
// own host is accepted, but plain http or another scheme is refused.
TEST(ReleaseSelection, AssetAddressRules) {
  const SigningKey key;
  const auto settings = update_testing::settings_for(key);
  const std::string builtin = settings.builtin_base_url;
  struct Case {
    std::string base;
    std::string url;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {builtin, "https://downloads.ormavel.example/a.exe", std::nullopt},
      {builtin, "https://cdn.downloads.ormavel.example/a.exe", std::nullopt},
      {builtin, "https://ormavel.example/a.exe", std::nullopt},
      {builtin, "https://eu.files.ormavel.example:8443/a.exe", std::nullopt},
      {builtin, "https://evilormavel.example/a.exe", "Release asset host evilormavel.example is not trusted"},
      {builtin, "https://ormavel.example.net/a.exe", "Release asset host ormavel.example.net is not trusted"},
      {builtin, "HTTPS://Ormavel.Example/a.exe", std::nullopt},
      {"https://mirror.example.net/r", "https://mirror.example.net/a.exe", std::nullopt},
      {"https://mirror.example.net/r", "http://mirror.example.net/a.exe",
       "Release asset url http://mirror.example.net/a.exe is not https"},
      {builtin, "ftp://ormavel.example/a.exe", "Release asset url ftp://ormavel.example/a.exe is not https"},
      {"not a url", "https://ormavel.example/a.exe", "Invalid release base url not a url: Bad scheme"},
  };
  for (const auto& c : cases) {
    // The entry's placeholder signature "00" still yields success here, so selection alone does
    // not verify the signature; verification is a separate step.
    Manifest manifest{"1.0.3", {{"windows-x86_64", PlatformEntry{c.url, kSha, 5, "00"}}}};
    const auto result = select_platform_release(std::move(manifest), kPlatformKey, c.base, settings);
    if (c.error) {
      ASSERT_FALSE(result.has_value()) << c.url;
      EXPECT_EQ(result.error(), UpdateError::other(*c.error)) << c.url;
    } else {
      ASSERT_TRUE(result.has_value()) << c.url << ": " << result.error().message();
      EXPECT_EQ(result->url, c.url);
      EXPECT_EQ(result->platform, "windows-x86_64");
    }
  }
  // The platform key is looked up with exact case, so "Windows-x86_64" does not count as the
  // kPlatformKey entry.
  Manifest other{"1.0.3", {{"Windows-x86_64", PlatformEntry{"https://ormavel.example/a", kSha, 5, "00"}}}};
  EXPECT_EQ(select_platform_release(std::move(other), kPlatformKey, builtin, settings).error(),
            UpdateError::other("No release for platform windows-x86_64"));
}

TEST(ReleaseBase, EnvironmentThenBuiltIn) {
  const SigningKey key;
  const auto settings = update_testing::settings_for(key);
  {
    ScopedEnv env("ORMAVEL_RELEASE_BASE_URL", " https://mirror.example.net/r// ");
    EXPECT_EQ(release_base_url("https://api.ormavel.example/api/v1", settings), "https://mirror.example.net/r");
  }
  for (const char* unset : {" // ", "/", ""}) {
    ScopedEnv env("ORMAVEL_RELEASE_BASE_URL", unset);
    EXPECT_EQ(release_base_url("https://api.elsewhere.example/", settings), settings.builtin_base_url) << unset;
  }
  // Passing nullopt removes the variable for this scope, so only the api url decides the result.
  ScopedEnv env("ORMAVEL_RELEASE_BASE_URL", std::nullopt);
  EXPECT_EQ(release_base_url("nope", settings).error(), "Invalid server api_url nope: Bad scheme");
}

// Members are built in declaration order: key_ before settings_, and ca_ before server_, which
// takes ca_. The constructor body runs after that, writes the CA into dir_ and then replaces the
// default client_. server_ calls answer_ through this, so a test must set answer_ before its first
// fetch.
class ManifestFetch : public ::testing::Test {
 protected:
  ManifestFetch() {
    ca_.write_ca_pem(dir_ / "ca.pem");
    core::http::ClientOptions options;
    options.ca_file_for_tests = (dir_ / "ca.pem").string();
    // Allowing redirects lets RedirectsFollowedOverHttpsOnly show that an https redirect on the
    // same server is followed.
    options.max_redirects = 5;
    client_ = core::http::Client(options);
  }
  std::expected<PlatformRelease, UpdateError> fetch(std::optional<std::string> expected = std::nullopt) {
    // The base ends in "/r", so the manifest request arrives with target "/r/latest.json".
    return fetch_release_manifest(server_.url("/r"), client_, settings_, expected);
  }

  SigningKey key_;
  ReleaseSettings settings_ = update_testing::settings_for(key_);
  TestDir dir_;
  test_tls::TestCa ca_;
  std::function<test_tls::Response(const test_http::Request&)> answer_;
  test_tls::Server server_{ca_, [this](const test_http::Request& r) { return answer_(r); }};
  core::http::Client client_;
};

// The json is padded with leading blanks so that the body is exactly kManifestCap bytes. For a
// json of N bytes that means 65,536 minus N blanks. One more blank makes 65,537 bytes, which is
// rejected with or without a length header. The last two cases add a key inside the entry or at
// the top level; both are refused as invalid JSON.
TEST_F(ManifestFetch, BodyCapAndAnswers) {
  const auto release = signed_release(key_, "1.0.3", kSha, 100, server_.url("/i.exe"));
  const std::string json = update_testing::manifest_json(release);
  struct Case {
    std::string name;
    test_tls::Response response;
    std::optional<UpdateError> error;
  };
  const std::vector<Case> cases = {
      {"exactly the cap", {200, {}, std::string(kManifestCap - json.size(), ' ') + json, false}, std::nullopt},
      {"one byte over without a length",
       {200, {}, std::string(kManifestCap + 1 - json.size(), ' ') + json, false},
       UpdateError::other("Update manifest is too large")},
      {"one byte over with a length", {200, {}, std::string(kManifestCap + 1 - json.size(), ' ') + json},
       UpdateError::other("Update manifest is too large")},
      {"not found", {404, {}, "gone"}, UpdateError::other("Update check returned HTTP 404 Not Found")},
      {"fifth key", {200, {}, update_testing::manifest_json(release, R"(,"notes":"x")")},
       UpdateError::other("Invalid update manifest JSON")},
      {"top-level key", {200, {}, json.substr(0, json.size() - 1) + R"(,"notes":"x"})"},
       UpdateError::other("Invalid update manifest JSON")},
  };
  for (const auto& c : cases) {
    // The callback checks each request's target and that the UI token header is never sent with a
    // manifest request.
    answer_ = [&](const test_http::Request& r) {
      EXPECT_EQ(r.target, "/r/latest.json");
      EXPECT_FALSE(r.has_header("x-ormavel-ui-token"));
      return c.response;
    };
    const auto result = fetch();
    if (c.error) {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), *c.error) << c.name << ": " << result.error().message();
    } else {
      ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message();
      EXPECT_EQ(result->version, "1.0.3");
      EXPECT_EQ(result->url, release.url);
    }
  }
}

// A 302 to another path on the same TLS server is followed and the fetch succeeds. A 302 to a
// plain http server is not followed: the redirect itself is returned as an HTTP error.
TEST_F(ManifestFetch, RedirectsFollowedOverHttpsOnly) {
  const auto release = signed_release(key_, "1.0.3", kSha, 100, server_.url("/i.exe"));
  answer_ = [&](const test_http::Request& r) {
    if (r.target == "/r/latest.json") return test_tls::Response{302, {{"Location", server_.url("/moved.json")}}, ""};
    return test_tls::Response{200, {}, update_testing::manifest_json(release)};
  };
  ASSERT_TRUE(fetch().has_value());

  test_http::Server plain([&](const test_http::Request&) {
    return test_http::Response{200, {}, update_testing::manifest_json(release)};
  });
  answer_ = [&](const test_http::Request&) {
    return test_tls::Response{302, {{"Location", plain.url("/latest.json")}}, ""};
  };
  const auto refused = fetch();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), UpdateError::other("Update check returned HTTP 302 Found"));
  // The plain server got no requests, so the http redirect was refused before any connection was
  // made.
  EXPECT_EQ(plain.requests().size(), 0u);
}

// Nothing listens on the closed port, so connecting fails, and that failure is reported as the
// Connection kind with the "Update check failed: " prefix.
TEST_F(ManifestFetch, UnreachableIsAConnectionFailure) {
  const auto result =
      fetch_release_manifest("https://127.0.0.1:" + std::to_string(test_http::closed_port()), client_, settings_, {});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, UpdateError::Kind::Connection);
  EXPECT_TRUE(result.error().text.starts_with("Update check failed: ")) << result.error().text;
}

}  // namespace
}  // namespace ormavel::ui::update
