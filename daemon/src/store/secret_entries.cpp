/*
 * Keeps secrets as text entries in the credential store behind `store_`: keys as base64, and token
 * pairs as a JSON object with "access_token" and "refresh_token". An entry name is either unscoped
 * ("cmk", "tokens") or a prefix plus a profile key. Each credential is addressed as
 * "<entry>.<service>", where the service name comes from the environment or from the default. Read
 * failures in decoding become `retrieve_error`. Log lines are written only for the unscoped
 * entries.
 */
#include "store/secret_entries.h"

#include <cstdlib>

#include <fmt/format.h>

#include "ormavel/core/encoding.h"
#include "ormavel/core/json/value.h"
#include "ormavel/core/json/writer.h"
#include "ormavel/core/log_seam.h"

namespace ormavel::daemon::store {
namespace {

using core::LogLevel;

// The log lines keep the target that the desktop program's support tools look for.
constexpr std::string_view kLogTarget = "ormavel_platform::windows::credentials";

std::string entry_for(std::string_view prefix, std::string_view profile_key) {
  // For example, prefix "cmk-" and key "user-abc" give "cmk-user-abc".
  return fmt::format("{}{}", prefix, profile_key);
}

// Byte offset (1-based) of a position given as line and byte column.
std::size_t byte_offset(std::string_view text, std::size_t line, std::size_t column) {
  std::size_t start = 0;
  for (std::size_t l = 1; l < line; ++l) {
    const std::size_t newline = text.find('\n', start);
    if (newline == std::string_view::npos) break;
    start = newline + 1;
  }
  return start + column;
}

// The string member `name` of an object; the last one when it appears more than once.
const std::string* string_member(const core::json::Value& value, std::string_view name) {
  const auto* object = value.object();
  // A value that is not an object yields none, which the caller reports as a missing token.
  if (object == nullptr) return nullptr;
  const std::string* found = nullptr;
  for (const auto& [key, member] : *object) {
    if (key == name) found = member.string();
  }
  return found;
}

}  // namespace

std::string keyring_service_name() {
  // An unset, empty or non-UTF-8 variable falls back to `kDefaultKeyringService`.
  if (const char* value = std::getenv("ORMAVEL_KEYRING_SERVICE");
      value != nullptr && value[0] != '\0' && core::is_valid_utf8(value)) {
    return value;
  }
  return std::string(kDefaultKeyringService);
}

std::string SecretEntries::target_name(std::string_view entry) const {
  // Entry "tokens" with service "svc" gives "tokens.svc", so different service names keep separate
  // sets of entries.
  return fmt::format("{}.{}", entry, service_name_);
}

platform::Credential SecretEntries::credential(std::string_view entry) const {
  return {target_name(entry), std::string(entry), fmt::format("Ormavel {} for {}", entry, service_name_)};
}

SecretEntries::Result<void> SecretEntries::store_key(std::string_view entry, std::span<const std::uint8_t> key) {
  auto stored = store_->write(credential(entry), core::base64_encode(key));
  // Profile-scoped key entries are stored without any log line.
  if (entry == "cmk") {
    if (stored) {
      core::log_line(LogLevel::Debug, kLogTarget, "CMK stored successfully in Windows Credential Manager");
    } else {
      core::log_line(LogLevel::Error, kLogTarget, fmt::format("Failed to store CMK: {}", stored.error().detail()));
    }
  }
  return stored;
}

SecretEntries::Result<SecretEntries::Bytes> SecretEntries::load_key(std::string_view entry) {
  auto text = store_->read(credential(entry));
  if (!text) return std::unexpected(text.error());
  auto key = core::base64_decode(*text);
  // Text that is not base64 becomes a retrieve error that carries only the decoder's error text.
  if (!key) return std::unexpected(CredentialError::retrieve_error(std::string(core::base64_error_text(key.error()))));
  return std::move(*key);
}

SecretEntries::Result<void> SecretEntries::store_pair(std::string_view entry, std::string_view access,
                                                      std::string_view refresh) {
  // The writer would replace invalid UTF-8; a token must come back as it was given.
  if (!core::is_valid_utf8(access) || !core::is_valid_utf8(refresh)) {
    return std::unexpected(CredentialError::store_error("a token is not valid UTF-8"));
  }
  // The member names written here are the ones `load_pair` looks up.
  core::json::Writer writer;
  writer.begin_object();
  writer.key("access_token");
  writer.string(access);
  writer.key("refresh_token");
  writer.string(refresh);
  writer.end_object();
  auto stored = store_->write(credential(entry), writer.text());
  // Only the unscoped entry logs, and only on success; a failed write is returned without a log
  // line.
  if (stored && entry == "tokens") {
    core::log_line(LogLevel::Debug, kLogTarget, "Tokens stored successfully in Windows Credential Manager");
  }
  return stored;
}

SecretEntries::Result<TokenPair> SecretEntries::load_pair(std::string_view entry) {
  auto text = store_->read(credential(entry));
  if (!text) return std::unexpected(text.error());
  auto pair = core::json::parse(*text);
  if (!pair) {
    // The position only: the text around it holds secrets.
    const std::size_t at = byte_offset(*text, pair.error().line, pair.error().column);
    return std::unexpected(
        CredentialError::retrieve_error(fmt::format("the stored token pair is not valid JSON (byte {})", at)));
  }
  const std::string* access = string_member(*pair, "access_token");
  // Both members are required, and any other members are ignored.
  if (access == nullptr) return std::unexpected(CredentialError::retrieve_error("Missing access_token"));
  const std::string* refresh = string_member(*pair, "refresh_token");
  if (refresh == nullptr) return std::unexpected(CredentialError::retrieve_error("Missing refresh_token"));
  return TokenPair{*access, *refresh};
}

SecretEntries::Result<void> SecretEntries::delete_entry(std::string_view entry) {
  // Removal results pass through unchanged; only a successful removal of an unscoped entry is
  // logged.
  auto deleted = store_->remove(credential(entry));
  if (deleted && entry == "cmk") {
    core::log_line(LogLevel::Debug, kLogTarget, "CMK deleted from Windows Credential Manager");
  }
  if (deleted && entry == "tokens") {
    core::log_line(LogLevel::Debug, kLogTarget, "Tokens deleted from Windows Credential Manager");
  }
  return deleted;
}

SecretEntries::Result<void> SecretEntries::store_cmk(std::span<const std::uint8_t> key) {
  return store_key("cmk", key);
}
SecretEntries::Result<SecretEntries::Bytes> SecretEntries::load_cmk() { return load_key("cmk"); }
SecretEntries::Result<void> SecretEntries::delete_cmk() { return delete_entry("cmk"); }

SecretEntries::Result<void> SecretEntries::store_subscriber_cmk(std::string_view profile_key,
                                                                std::span<const std::uint8_t> key) {
  // Profile key entries carry the "cmk-" prefix, so even an empty profile key gives "cmk-" and
  // never the unscoped "cmk".
  return store_key(entry_for("cmk-", profile_key), key);
}
SecretEntries::Result<SecretEntries::Bytes> SecretEntries::load_subscriber_cmk(std::string_view profile_key) {
  return load_key(entry_for("cmk-", profile_key));
}
SecretEntries::Result<void> SecretEntries::delete_subscriber_cmk(std::string_view profile_key) {
  return delete_entry(entry_for("cmk-", profile_key));
}

SecretEntries::Result<void> SecretEntries::store_subscriber_tokens(std::string_view profile_key,
                                                                   std::string_view access_token,
                                                                   std::string_view refresh_token) {
  return store_pair(entry_for("tokens-", profile_key), access_token, refresh_token);
}
SecretEntries::Result<TokenPair> SecretEntries::load_subscriber_tokens(std::string_view profile_key) {
  return load_pair(entry_for("tokens-", profile_key));
}
SecretEntries::Result<void> SecretEntries::delete_subscriber_tokens(std::string_view profile_key) {
  return delete_entry(entry_for("tokens-", profile_key));
}

SecretEntries::Result<void> SecretEntries::store_tokens(std::string_view access_token, std::string_view refresh_token) {
  return store_pair("tokens", access_token, refresh_token);
}
SecretEntries::Result<TokenPair> SecretEntries::load_tokens() { return load_pair("tokens"); }
SecretEntries::Result<void> SecretEntries::delete_tokens() { return delete_entry("tokens"); }

}  // namespace ormavel::daemon::store
