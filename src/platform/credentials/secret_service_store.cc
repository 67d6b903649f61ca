#include <libsecret/secret.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include "platform/credentials/credential_store.h"

namespace platform {
namespace {

// Entries are told apart by the service and user attributes, so entries of
// other issuers or client ids never collide.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "net.marquen.norla-desktop.Credential",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

std::string take_message(GError* error, std::string_view fallback) {
  if (error == nullptr) return std::string(fallback);
  std::string text = error->message != nullptr ? error->message : std::string(fallback);
  g_error_free(error);
  return text;
}

// GLib would otherwise try to launch a bus of its own (through X11) when no
// session bus is announced; a credential store must not start daemons.
bool session_bus_announced() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}

class SecretServiceSlot final : public CredentialSlot {
 public:
  SecretServiceSlot(SecretService* service, std::string service_name, std::string user)
      : service_(service), service_name_(std::move(service_name)), user_(std::move(user)) {}
  ~SecretServiceSlot() override { g_object_unref(service_); }

  base::Result<std::optional<std::vector<std::uint8_t>>, std::string> read() override {
    GError* error = nullptr;
    GHashTable* attrs = attributes();
    SecretValue* value = secret_service_lookup_sync(service_, schema(), attrs, nullptr, &error);
    g_hash_table_unref(attrs);
    if (error != nullptr) return base::make_unexpected(take_message(error, "lookup failed"));
    if (value == nullptr) return std::optional<std::vector<std::uint8_t>>();
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::vector<std::uint8_t> out(reinterpret_cast<const std::uint8_t*>(bytes),
                                  reinterpret_cast<const std::uint8_t*>(bytes) + length);
    secret_value_unref(value);
    return std::optional<std::vector<std::uint8_t>>(std::move(out));
  }

  base::Result<void, std::string> write(std::span<const std::uint8_t> secret) override {
    GError* error = nullptr;
    GHashTable* attrs = attributes();
    SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                                          static_cast<gssize>(secret.size()), "application/octet-stream");
    std::string label = user_ + "." + service_name_;
    // The default collection is the user's login keyring: persistent and
    // encrypted with the user's password.
    gboolean ok = secret_service_store_sync(service_, schema(), attrs, SECRET_COLLECTION_DEFAULT,
                                            label.c_str(), value, nullptr, &error);
    secret_value_unref(value);
    g_hash_table_unref(attrs);
    if (!ok) return base::make_unexpected(take_message(error, "the secret was not stored"));
    return {};
  }

  base::Result<void, std::string> remove() override {
    GError* error = nullptr;
    GHashTable* attrs = attributes();
    // FALSE without an error means nothing matched, which counts as removed.
    secret_service_clear_sync(service_, schema(), attrs, nullptr, &error);
    g_hash_table_unref(attrs);
    if (error != nullptr) return base::make_unexpected(take_message(error, "clearing failed"));
    return {};
  }

 private:
  GHashTable* attributes() const {
    GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(service_name_.c_str()));
    g_hash_table_insert(attrs, const_cast<char*>("user"), const_cast<char*>(user_.c_str()));
    return attrs;
  }

  SecretService* service_;
  std::string service_name_;
  std::string user_;
};

class SecretServiceStore final : public CredentialStore {
 public:
  base::Result<std::shared_ptr<CredentialSlot>, std::string> open(std::string_view service,
                                                                  std::string_view user) override {
    if (service.empty()) return base::make_unexpected(std::string("the service name is empty"));
    if (service.find('\0') != std::string_view::npos || user.find('\0') != std::string_view::npos) {
      return base::make_unexpected(std::string("a name holds a NUL character"));
    }
    if (!session_bus_announced()) {
      return base::make_unexpected(std::string("no D-Bus session bus"));
    }
    GError* error = nullptr;
    // Opening a session proves that a Secret Service answers; it does not
    // unlock a collection or touch any secret.
    SecretService* handle = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (handle == nullptr) {
      return base::make_unexpected(take_message(error, "the Secret Service is not available"));
    }
    return std::shared_ptr<CredentialSlot>(
        std::make_shared<SecretServiceSlot>(handle, std::string(service), std::string(user)));
  }
};

}  // namespace

std::shared_ptr<CredentialStore> system_credential_store() { return std::make_shared<SecretServiceStore>(); }

}  // namespace platform
