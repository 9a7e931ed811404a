// The part of the secure store that every backend shares: entry names, value
// encodings, the credential store's size limits, error texts and log lines.
#include "ormavel/platform/secure_store.h"

#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ormavel/core/encoding.h"
#include "ormavel/core/log_seam.h"

namespace ormavel::platform {
namespace {

using core::LogLevel;
using Op = SecureStoreOperation;

constexpr std::string_view kLogTarget = "ormavel_platform::windows::credentials";

constexpr std::size_t kUserLimit = 513;
constexpr std::size_t kTargetLimit = 32767;
constexpr std::size_t kCommentLimit = 256;
constexpr std::size_t kPasswordLimit = 2560;  // bytes of UTF-16

std::string limit_text(std::string_view attribute, std::size_t limit) {
  return fmt::format("Attribute '{}' is longer than platform limit of {} chars", attribute, limit);
}

std::string entry_for(std::string_view prefix, std::string_view profile_key) {
  return fmt::format("{}{}", prefix, profile_key);
}

}  // namespace

std::string CredentialError::message() const {
  switch (kind_) {
    case Kind::StoreError: return fmt::format("Failed to store credential: {}", detail_);
    case Kind::RetrieveError: return fmt::format("Failed to retrieve credential: {}", detail_);
    case Kind::NotFound: return "Credential not found";
    case Kind::Unsupported: return "Platform not supported";
  }
  return {};
}

std::string CredentialError::debug_text() const {
  auto quoted = [this] {
    std::string out = "\"";
    for (char c : detail_) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    return out + "\"";
  };
  switch (kind_) {
    case Kind::StoreError: return "StoreError(" + quoted() + ")";
    case Kind::RetrieveError: return "RetrieveError(" + quoted() + ")";
    case Kind::NotFound: return "NotFound";
    case Kind::Unsupported: return "Unsupported";
  }
  return {};
}

std::string SecureStore::target_name(std::string_view entry) const {
  return fmt::format("{}.{}", entry, service_name_);
}

SecureStore::Result<SecureStore::Credential> SecureStore::open_credential(std::string_view entry) const {
  Credential credential{target_name(entry), std::string(entry),
                        fmt::format("Ormavel {} for {}", entry, service_name_)};
  auto too_long = [](std::string_view attribute, std::size_t limit) {
    return std::unexpected(CredentialError::store_error(limit_text(attribute, limit)));
  };
  if (credential.user.size() > kUserLimit) return too_long("user", kUserLimit);
  if (credential.target.size() > kTargetLimit) return too_long("target", kTargetLimit);
  if (credential.comment.size() > kCommentLimit) return too_long("comment", kCommentLimit);
  return credential;
}

SecureStore::Result<void> SecureStore::store_value(Op op, std::string_view entry,
                                                   std::expected<std::string, Failure> value) {
  if (auto injected = before_operation(op)) return std::unexpected(*injected);
  auto credential = open_credential(entry);
  if (!credential) return std::unexpected(credential.error());
  std::expected<void, Failure> written;
  if (!value) {
    written = std::unexpected(value.error());
  } else if (auto units = core::utf16_length(*value); !units) {
    written = std::unexpected(Failure("the value is not valid UTF-8"));
  } else if (*units * 2 > kPasswordLimit) {
    written = std::unexpected(limit_text("password", kPasswordLimit));
  } else {
    written = write_credential(*credential, *value);
  }
  if (!written) {
    if (op == Op::StoreCmk) log_line(LogLevel::Error, kLogTarget, fmt::format("Failed to store CMK: {}", written.error()));
    return std::unexpected(CredentialError::store_error(written.error()));
  }
  if (op == Op::StoreCmk) log_line(LogLevel::Debug, kLogTarget, "CMK stored successfully in Windows Credential Manager");
  if (op == Op::StoreTokens) {
    log_line(LogLevel::Debug, kLogTarget, "Tokens stored successfully in Windows Credential Manager");
  }
  return {};
}

SecureStore::Result<std::string> SecureStore::load_value(Op op, std::string_view entry) {
  if (auto injected = before_operation(op)) return std::unexpected(*injected);
  auto credential = open_credential(entry);
  if (!credential) return std::unexpected(credential.error());
  auto read = read_credential(*credential);
  if (!read) return std::unexpected(CredentialError::retrieve_error(read.error()));
  if (!*read) return std::unexpected(CredentialError::not_found());
  if (!core::is_valid_utf8(**read)) {
    return std::unexpected(CredentialError::retrieve_error("Password cannot be UTF-8 encoded"));
  }
  return std::move(**read);
}

SecureStore::Result<void> SecureStore::delete_value(Op op, std::string_view entry) {
  if (auto injected = before_operation(op)) return std::unexpected(*injected);
  auto credential = open_credential(entry);
  if (!credential) return std::unexpected(credential.error());
  if (auto deleted = delete_credential(*credential); !deleted) {
    return std::unexpected(CredentialError::store_error(deleted.error()));
  }
  if (op == Op::DeleteCmk) log_line(LogLevel::Debug, kLogTarget, "CMK deleted from Windows Credential Manager");
  if (op == Op::DeleteTokens) log_line(LogLevel::Debug, kLogTarget, "Tokens deleted from Windows Credential Manager");
  return {};
}

SecureStore::Result<void> SecureStore::store_key(Op op, std::string_view entry, std::span<const std::uint8_t> key) {
  return store_value(op, entry, core::base64_encode(key));
}

SecureStore::Result<SecureStore::Bytes> SecureStore::load_key(Op op, std::string_view entry) {
  auto text = load_value(op, entry);
  if (!text) return std::unexpected(text.error());
  auto key = core::base64_decode(*text);
  if (!key) return std::unexpected(CredentialError::retrieve_error(std::string(core::base64_error_text(key.error()))));
  return std::move(*key);
}

SecureStore::Result<void> SecureStore::store_pair(Op op, std::string_view entry, std::string_view access,
                                                  std::string_view refresh) {
  std::expected<std::string, Failure> text;
  try {
    nlohmann::ordered_json pair;
    pair["access_token"] = access;
    pair["refresh_token"] = refresh;
    text = pair.dump();
  } catch (const nlohmann::json::exception&) {
    // The only failure of dump: a token that is not valid UTF-8.
    text = std::unexpected(Failure("a token is not valid UTF-8"));
  }
  return store_value(op, entry, std::move(text));
}

SecureStore::Result<TokenPair> SecureStore::load_pair(Op op, std::string_view entry) {
  auto text = load_value(op, entry);
  if (!text) return std::unexpected(text.error());
  nlohmann::json pair;
  try {
    pair = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::parse_error& e) {
    // The reader's own message quotes the text it read, which holds secrets.
    return std::unexpected(
        CredentialError::retrieve_error(fmt::format("the stored token pair is not valid JSON (byte {})", e.byte)));
  }
  auto member = [&](const char* name) -> const std::string* {
    if (!pair.is_object()) return nullptr;
    auto it = pair.find(name);
    if (it == pair.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
  };
  const std::string* access = member("access_token");
  if (access == nullptr) return std::unexpected(CredentialError::retrieve_error("Missing access_token"));
  const std::string* refresh = member("refresh_token");
  if (refresh == nullptr) return std::unexpected(CredentialError::retrieve_error("Missing refresh_token"));
  return TokenPair{*access, *refresh};
}

SecureStore::Result<void> SecureStore::store_cmk(std::span<const std::uint8_t> key) {
  return store_key(Op::StoreCmk, "cmk", key);
}
SecureStore::Result<SecureStore::Bytes> SecureStore::load_cmk() { return load_key(Op::LoadCmk, "cmk"); }
SecureStore::Result<void> SecureStore::delete_cmk() { return delete_value(Op::DeleteCmk, "cmk"); }

SecureStore::Result<void> SecureStore::store_subscriber_cmk(std::string_view profile_key,
                                                            std::span<const std::uint8_t> key) {
  return store_key(Op::StoreSubscriberCmk, entry_for("cmk-", profile_key), key);
}
SecureStore::Result<SecureStore::Bytes> SecureStore::load_subscriber_cmk(std::string_view profile_key) {
  return load_key(Op::LoadSubscriberCmk, entry_for("cmk-", profile_key));
}
SecureStore::Result<void> SecureStore::delete_subscriber_cmk(std::string_view profile_key) {
  return delete_value(Op::DeleteSubscriberCmk, entry_for("cmk-", profile_key));
}

SecureStore::Result<void> SecureStore::store_subscriber_tokens(std::string_view profile_key,
                                                               std::string_view access_token,
                                                               std::string_view refresh_token) {
  return store_pair(Op::StoreSubscriberTokens, entry_for("tokens-", profile_key), access_token, refresh_token);
}
SecureStore::Result<TokenPair> SecureStore::load_subscriber_tokens(std::string_view profile_key) {
  return load_pair(Op::LoadSubscriberTokens, entry_for("tokens-", profile_key));
}
SecureStore::Result<void> SecureStore::delete_subscriber_tokens(std::string_view profile_key) {
  return delete_value(Op::DeleteSubscriberTokens, entry_for("tokens-", profile_key));
}

SecureStore::Result<void> SecureStore::store_tokens(std::string_view access_token, std::string_view refresh_token) {
  return store_pair(Op::StoreTokens, "tokens", access_token, refresh_token);
}
SecureStore::Result<TokenPair> SecureStore::load_tokens() { return load_pair(Op::LoadTokens, "tokens"); }
SecureStore::Result<void> SecureStore::delete_tokens() { return delete_value(Op::DeleteTokens, "tokens"); }

std::string keyring_service_name() {
  if (const char* value = std::getenv("ORMAVEL_KEYRING_SERVICE");
      value != nullptr && value[0] != '\0' && core::is_valid_utf8(value)) {
    return value;
  }
  return std::string(kDefaultKeyringService);
}

}  // namespace ormavel::platform
