// The part of the secure store that every backend shares: the credential
// store's size limits and the error texts.
#include "ormavel/platform/secure_store.h"

#include <fmt/format.h>

#include "ormavel/core/encoding.h"

namespace ormavel::platform {
namespace {

using Op = SecureStoreOperation;

// These limits are checked before any backend call and compared with std::string::size(), that is,
// UTF-8 bytes.
constexpr std::size_t kUserLimit = 513;
constexpr std::size_t kTargetLimit = 32767;
constexpr std::size_t kCommentLimit = 256;
// Compared with twice the secret's UTF-16 length, which allows at most 1280 UTF-16 units.
constexpr std::size_t kPasswordLimit = 2560;  // bytes of UTF-16

std::string limit_text(std::string_view attribute, std::size_t limit) {
  return fmt::format("Attribute '{}' is longer than platform limit of {} chars", attribute, limit);
}

}  // namespace

std::string CredentialError::message() const {
  switch (kind_) {
    case Kind::StoreError: return fmt::format("Failed to store credential: {}", detail_);
    case Kind::RetrieveError: return fmt::format("Failed to retrieve credential: {}", detail_);
    case Kind::NotFound: return "Credential not found";
    case Kind::Unsupported: return "Platform not supported";
  }
  // Reached only for a kind value outside the listed enumerators.
  return {};
}

std::string CredentialError::debug_text() const {
  // Escapes '"' and '\' with a backslash and wraps the result in quotes: a"b becomes "a\"b".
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

// Also used by read and remove, so an oversized credential fails with a store error before the
// backend is asked.
SecureStore::Result<void> SecureStore::check_limits(const Credential& credential) const {
  auto too_long = [](std::string_view attribute, std::size_t limit) {
    return std::unexpected(CredentialError::store_error(limit_text(attribute, limit)));
  };
  if (credential.user.size() > kUserLimit) return too_long("user", kUserLimit);
  if (credential.target.size() > kTargetLimit) return too_long("target", kTargetLimit);
  if (credential.comment.size() > kCommentLimit) return too_long("comment", kCommentLimit);
  return {};
}

SecureStore::Result<void> SecureStore::write(const Credential& credential, std::string_view secret) {
  // An error returned by before_operation is passed back as is, before any limit is checked.
  if (auto injected = before_operation(Op::Write, credential)) return std::unexpected(*injected);
  if (auto fits = check_limits(credential); !fits) return fits;
  std::expected<void, Failure> written;
  // utf16_length fails on invalid UTF-8. A secret of 1281 UTF-16 units is 2562 bytes and is
  // refused.
  if (auto units = core::utf16_length(secret); !units) {
    written = std::unexpected(Failure("the value is not valid UTF-8"));
  } else if (*units * 2 > kPasswordLimit) {
    written = std::unexpected(limit_text("password", kPasswordLimit));
  } else {
    written = write_credential(credential, secret);
  }
  // Every failure, including the backend's own, is reported as a store error.
  if (!written) return std::unexpected(CredentialError::store_error(written.error()));
  return {};
}

SecureStore::Result<std::string> SecureStore::read(const Credential& credential) {
  if (auto injected = before_operation(Op::Read, credential)) return std::unexpected(*injected);
  if (auto fits = check_limits(credential); !fits) return std::unexpected(fits.error());
  auto read = read_credential(credential.target);
  if (!read) return std::unexpected(CredentialError::retrieve_error(read.error()));
  // An empty optional means no such item, which is kept apart from backend failures as NotFound.
  if (!*read) return std::unexpected(CredentialError::not_found());
  // Stored values need not be UTF-8; such a value is reported as a retrieve error instead of being
  // returned.
  if (!core::is_valid_utf8(**read)) {
    return std::unexpected(CredentialError::retrieve_error("Password cannot be UTF-8 encoded"));
  }
  return std::move(**read);
}

SecureStore::Result<void> SecureStore::remove(const Credential& credential) {
  if (auto injected = before_operation(Op::Delete, credential)) return std::unexpected(*injected);
  if (auto fits = check_limits(credential); !fits) return fits;
  if (auto deleted = delete_credential(credential.target); !deleted) {
    return std::unexpected(CredentialError::store_error(deleted.error()));
  }
  return {};
}

}  // namespace ormavel::platform
