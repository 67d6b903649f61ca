#include <libsecret/secret.h>

#include <chrono>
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

// One asynchronous libsecret call run to its end on a main context of the
// calling thread, as libsecret's own blocking calls do, except that it is
// cancelled once its time limit has passed: a Secret Service that waits on
// an unlock prompt, or never answers, gives the thread back. Construct it,
// start the call with `cancellable()` and `done` (with the call as data),
// then `wait()`.
class BoundedCall {
 public:
  explicit BoundedCall(std::chrono::milliseconds limit)
      : context_(g_main_context_new()), cancellable_(g_cancellable_new()) {
    g_main_context_push_thread_default(context_);
    timer_ = g_timeout_source_new(static_cast<guint>(limit.count()));
    g_source_set_callback(timer_, &BoundedCall::time_is_up, this, nullptr);
    g_source_attach(timer_, context_);
  }
  ~BoundedCall() {
    g_source_destroy(timer_);
    g_source_unref(timer_);
    if (result_ != nullptr) g_object_unref(result_);
    // What the call left pending on the context (its last callbacks) runs
    // now, so that nothing it holds is dropped with the context.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_object_unref(cancellable_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  BoundedCall(const BoundedCall&) = delete;
  BoundedCall& operator=(const BoundedCall&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  static void done(GObject*, GAsyncResult* result, gpointer self) {
    static_cast<BoundedCall*>(self)->result_ = G_ASYNC_RESULT(g_object_ref(result));
  }
  // The call's result, once it has ended (cancelled, when the limit passed).
  GAsyncResult* wait() {
    while (result_ == nullptr) g_main_context_iteration(context_, TRUE);
    return result_;
  }
  // The failure to report: "no answer in time" when the limit cut the call
  // off, else the call's own.
  std::string failure(GError* error, std::string_view fallback) const {
    if (timed_out_) {
      if (error != nullptr) g_error_free(error);
      return "the Secret Service did not answer in time";
    }
    return take_message(error, fallback);
  }

 private:
  static gboolean time_is_up(gpointer self) {
    auto* call = static_cast<BoundedCall*>(self);
    call->timed_out_ = true;
    g_cancellable_cancel(call->cancellable_);
    return G_SOURCE_REMOVE;
  }

  GMainContext* context_;
  GCancellable* cancellable_;
  GSource* timer_ = nullptr;
  GAsyncResult* result_ = nullptr;
  bool timed_out_ = false;
};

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
  SecretServiceSlot(SecretService* service, std::string service_name, std::string user,
                    std::chrono::milliseconds limit)
      : service_(service), service_name_(std::move(service_name)), user_(std::move(user)), limit_(limit) {}
  ~SecretServiceSlot() override { g_object_unref(service_); }

  base::Result<std::optional<std::vector<std::uint8_t>>, std::string> read() override {
    GError* error = nullptr;
    GHashTable* attrs = attributes();
    BoundedCall call(limit_);
    secret_service_lookup(service_, schema(), attrs, call.cancellable(), &BoundedCall::done, &call);
    SecretValue* value = secret_service_lookup_finish(service_, call.wait(), &error);
    g_hash_table_unref(attrs);
    if (error != nullptr) return base::make_unexpected(call.failure(error, "lookup failed"));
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
    BoundedCall call(limit_);
    secret_service_store(service_, schema(), attrs, SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                         call.cancellable(), &BoundedCall::done, &call);
    gboolean ok = secret_service_store_finish(service_, call.wait(), &error);
    secret_value_unref(value);
    g_hash_table_unref(attrs);
    if (!ok) return base::make_unexpected(call.failure(error, "the secret was not stored"));
    return {};
  }

  base::Result<void, std::string> remove() override {
    GError* error = nullptr;
    GHashTable* attrs = attributes();
    BoundedCall call(limit_);
    secret_service_clear(service_, schema(), attrs, call.cancellable(), &BoundedCall::done, &call);
    // FALSE without an error means nothing matched, which counts as removed.
    secret_service_clear_finish(service_, call.wait(), &error);
    g_hash_table_unref(attrs);
    if (error != nullptr) return base::make_unexpected(call.failure(error, "clearing failed"));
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
  std::chrono::milliseconds limit_;
};

class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(std::chrono::milliseconds limit) : limit_(limit) {}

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
    BoundedCall call(limit_);
    secret_service_get(SECRET_SERVICE_OPEN_SESSION, call.cancellable(), &BoundedCall::done, &call);
    SecretService* handle = secret_service_get_finish(call.wait(), &error);
    if (handle == nullptr) {
      return base::make_unexpected(call.failure(error, "the Secret Service is not available"));
    }
    return std::shared_ptr<CredentialSlot>(
        std::make_shared<SecretServiceSlot>(handle, std::string(service), std::string(user), limit_));
  }

 private:
  std::chrono::milliseconds limit_;
};

}  // namespace

std::shared_ptr<CredentialStore> system_credential_store(std::chrono::milliseconds call_limit) {
  return std::make_shared<SecretServiceStore>(call_limit);
}

}  // namespace platform
