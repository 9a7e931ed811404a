// The secure store on the Secret Service (libsecret's synchronous calls, each
// of which runs its own main context, so any thread may call them).
#include <fmt/format.h>
#include <libsecret/secret.h>

#include "ormavel/platform/secure_store.h"

namespace ormavel::platform {
namespace {

// Items are found by their target name alone, as on the Windows credential store.
const SecretSchema* credential_schema() {
  // Built once, on first use; initialisation of a function-local static happens only once even
  // when threads race to it.
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "example.ormavel.Credential";
    s.flags = SECRET_SCHEMA_NONE;
    // "target" is the only attribute, and the null name after it ends the list.
    s.attributes[0] = {"target", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// Owns a GError and turns it into the credential-failure text.
class GErrorHolder {
 public:
  GErrorHolder() = default;
  GErrorHolder(const GErrorHolder&) = delete;
  GErrorHolder& operator=(const GErrorHolder&) = delete;
  ~GErrorHolder() {
    if (error_ != nullptr) g_error_free(error_);
  }

  // Passed to libsecret calls, which set the pointer on failure.
  GError** out() { return &error_; }
  bool failed() const { return error_ != nullptr; }

  // Must be called only when failed() is true, because error_ is dereferenced without a check.
  std::string failure_text() const {
    // No bus, or nobody on it who owns the Secret Service name.
    const bool unreachable =
        error_->domain == G_IO_ERROR ||
        (error_->domain == G_DBUS_ERROR &&
         (error_->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error_->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
          error_->code == G_DBUS_ERROR_NO_SERVER || error_->code == G_DBUS_ERROR_DISCONNECTED ||
          error_->code == G_DBUS_ERROR_FILE_NOT_FOUND || error_->code == G_DBUS_ERROR_SPAWN_EXEC_FAILED ||
          error_->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND));
    if (unreachable) {
      return fmt::format("Couldn't access platform secure storage: no Secret Service answers on the session bus ({})",
                         error_->message);
    }
    return fmt::format("Platform secure storage failure: Secret Service error: {}", error_->message);
  }

 private:
  GError* error_ = nullptr;
};

class SecretServiceStore final : public SecureStore {
 protected:
  std::expected<void, Failure> write_credential(const Credential& credential, std::string_view secret) override {
    const std::string text(secret);
    GErrorHolder error;
    // The comment becomes the item's label, and the strings are copied so they end in NUL. Storing
    // with the attributes of an existing item updates that item.
    secret_password_store_sync(credential_schema(), SECRET_COLLECTION_DEFAULT, credential.comment.c_str(),
                               text.c_str(), nullptr, error.out(), "target", credential.target.c_str(), nullptr);
    if (error.failed()) return std::unexpected(error.failure_text());
    return {};
  }

  std::expected<std::optional<std::string>, Failure> read_credential(std::string_view target) override {
    const std::string name(target);
    GErrorHolder error;
    // The binary lookup returns the bytes as stored, invalid UTF-8 included, so SecureStore::read
    // can judge them. nullptr without an error means no item was found.
    SecretValue* value =
        secret_password_lookup_binary_sync(credential_schema(), nullptr, error.out(), "target", name.c_str(), nullptr);
    if (error.failed()) return std::unexpected(error.failure_text());
    if (value == nullptr) return std::nullopt;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // Copied before secret_value_unref releases the bytes.
    std::string text(bytes, length);
    secret_value_unref(value);
    return text;
  }

  std::expected<void, Failure> delete_credential(std::string_view target) override {
    const std::string name(target);
    GErrorHolder error;
    // The returned flag is ignored, so clearing a target that has no item succeeds; only a GError
    // makes this fail.
    secret_password_clear_sync(credential_schema(), nullptr, error.out(), "target", name.c_str(), nullptr);
    if (error.failed()) return std::unexpected(error.failure_text());
    return {};
  }
};

}  // namespace

// Each call returns a new store object owned by the caller.
std::unique_ptr<SecureStore> open_secure_store() { return std::make_unique<SecretServiceStore>(); }

}  // namespace ormavel::platform
