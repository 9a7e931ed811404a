#include "store/credentials.h"

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>

#include <openssl/evp.h>

#include "store/layout.h"
#include "store/store_io.h"

namespace ormavel::daemon::store {

std::expected<std::filesystem::path, StateError> credentials_path(const Config& config) {
  return profile_file_path(config, std::nullopt, "credentials.json");
}

std::expected<std::filesystem::path, StateError> profiles_path(const Config& config) {
  return profile_file_path(config, std::nullopt, "profiles.json");
}

std::expected<void, IoError> remove_credentials_file(const Config& config) {
  auto path = credentials_path(config);
  if (!path) return std::unexpected(state_error_as_io(path.error()));
  struct stat st{};
  if (::lstat(path->c_str(), &st) != 0) return {};
  if (std::remove(path->c_str()) != 0) return std::unexpected(IoError::last());
  return {};
}

CredentialsDigest credentials_digest(const std::optional<std::string>& profile_key,
                                     std::string_view access_token, std::string_view refresh_token) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  auto add = [&](std::string_view text) {
    std::uint64_t length = text.size();
    std::uint8_t prefix[8];
    for (int i = 0; i < 8; ++i) prefix[i] = static_cast<std::uint8_t>(length >> (8 * i));
    EVP_DigestUpdate(ctx, prefix, sizeof prefix);
    EVP_DigestUpdate(ctx, text.data(), text.size());
  };
  add(profile_key ? std::string_view(*profile_key) : std::string_view());
  add(access_token);
  add(refresh_token);
  CredentialsDigest digest{};
  EVP_DigestFinal_ex(ctx, digest.data(), nullptr);
  EVP_MD_CTX_free(ctx);
  return digest;
}

}  // namespace ormavel::daemon::store
