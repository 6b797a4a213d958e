/*
 * Keeps credentials in the desktop's secret service through libsecret's synchronous calls, so each
 * operation blocks its caller until the service answers. Every operation copies its arguments into
 * C strings, names the entry by one common schema with the attributes service and account, and
 * reports a GError as an `Io` failure through one helper that also frees it. The store object has
 * no fields of its own, so a single instance is handed to all callers.
 */
#include <libsecret/secret.h>

#include <string>

#include "platform/credential_store.hpp"

namespace zemta::platform {
namespace {

// Entries match on service and account alone, so a schema rename never hides them.
const SecretSchema* schema() {
  // The schema below keeps the raw pointer from `kName.c_str()`, so the name has to be static as
  // well and initialized first.
  static const std::string kName = std::string(kAppIdentifier) + ".Credential";
  static const SecretSchema kSchema = {kName.c_str(),
                                       SECRET_SCHEMA_DONT_MATCH_NAME,
                                       {
                                           {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       },
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
  return &kSchema;
}

// Takes ownership of `error`: the message is copied, then the error is freed, so a caller must not
// touch it afterwards. A null `error` gives the fixed text, which covers a store call that reports
// failure without setting one.
AppError store_error(GError* error) {
  std::string message =
      error != nullptr && error->message != nullptr ? error->message : "credential store failed";
  if (error != nullptr) g_error_free(error);
  return AppError::io(std::move(message));
}

class LibsecretStore final : public CredentialStore {
 public:
  Result<std::optional<std::string>> find(std::string_view service,
                                          std::string_view account) override {
    // A string_view need not end in NUL, while libsecret takes C strings.
    const std::string s(service), a(account);
    GError* error = nullptr;
    // The binary form keeps the text byte for byte, NUL characters included.
    SecretValue* value = secret_password_lookup_binary_sync(
        schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
    if (error != nullptr) {
      if (value != nullptr) secret_value_unref(value);
      return fail(store_error(error));
    }
    // Neither value nor error means there is no such entry. That is a success with an empty
    // optional, distinct from an entry whose text is empty.
    if (value == nullptr) return std::optional<std::string>();
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // `bytes` points into `value`, so the text has to be copied before the unref below.
    std::optional<std::string> text(std::in_place, bytes, length);
    secret_value_unref(value);
    return text;
  }

  Result<void> add_or_replace(std::string_view service, std::string_view account,
                              std::string_view secret) override {
    const std::string s(service), a(account);
    // The label is what a keyring manager shows to the user; lookups go by the attributes.
    const std::string label = s + " " + a;
    SecretValue* value =
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    GError* error = nullptr;
    gboolean stored = secret_password_store_binary_sync(
        schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &error, "service",
        s.c_str(), "account", a.c_str(), nullptr);
    // Released before the outcome is looked at, so success and failure both drop the reference.
    secret_value_unref(value);
    if (error != nullptr || !stored) return fail(store_error(error));
    return {};
  }

  Result<void> remove(std::string_view service, std::string_view account) override {
    const std::string s(service), a(account);
    GError* error = nullptr;
    // FALSE without an error means there was nothing to delete.
    secret_password_clear_sync(schema(), nullptr, &error, "service", s.c_str(), "account",
                               a.c_str(), nullptr);
    if (error != nullptr) return fail(store_error(error));
    return {};
  }
};

}  // namespace

std::shared_ptr<CredentialStore> system_credential_store() {
  // Created on the first call; the language guarantees that concurrent first calls still make only
  // one.
  static const auto store = std::make_shared<LibsecretStore>();
  return store;
}

}  // namespace zemta::platform
