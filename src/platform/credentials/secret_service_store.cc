#include <libsecret/secret.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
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

// The main context a Secret Service proxy lives on. The proxy subscribes to
// signals there as it is made and hands their ends back there as it goes,
// so the context outlives the proxy; each call runs it on the calling
// thread, one call at a time.
struct ServiceContext {
  std::mutex calls;
  GMainContext* context = g_main_context_new();

  ServiceContext() = default;
  ServiceContext(const ServiceContext&) = delete;
  ServiceContext& operator=(const ServiceContext&) = delete;
  ~ServiceContext() {
    settle();
    g_main_context_unref(context);
  }

  // Runs what is pending without waiting.
  void settle() {
    while (g_main_context_iteration(context, FALSE)) {
    }
  }
};

// One asynchronous libsecret call run to its end on the service's context
// on the calling thread, as libsecret's own blocking calls do, except that
// it is cancelled once its time limit has passed, or when its stop is
// requested. The time a prompt is shown to the person does not count: the
// limit is for a Secret Service that does not answer, not for a person
// typing a password. Construct it, start the call with `cancellable()` and
// `done` (with the call as data), then `wait()`.
class BoundedCall {
 public:
  BoundedCall(ServiceContext& service, std::chrono::milliseconds limit, CredentialCallStop* stop)
      : one_at_a_time_(service.calls),
        service_(service),
        limit_(limit),
        stop_(stop),
        context_(service.context),
        cancellable_(g_cancellable_new()) {
    g_main_context_push_thread_default(context_);
    outer_ = std::exchange(current_, this);
    arm_timer();
    // Cancelled on this thread's context, where libsecret's own handlers
    // of the cancellation expect to run.
    if (stop_) {
      stop_->set_action([this] {
        stopped_ = true;
        g_main_context_invoke_full(
            context_, G_PRIORITY_DEFAULT,
            [](gpointer c) {
              g_cancellable_cancel(G_CANCELLABLE(c));
              return G_SOURCE_REMOVE;
            },
            g_object_ref(cancellable_), g_object_unref);
      });
    }
  }
  ~BoundedCall() {
    if (stop_) stop_->set_action({});
    disarm_timer();
    if (result_ != nullptr) g_object_unref(result_);
    // What the call left pending on the context (its last callbacks) runs
    // now, while the call's data is still there.
    service_.settle();
    current_ = outer_;
    g_object_unref(cancellable_);
    g_main_context_pop_thread_default(context_);
  }
  BoundedCall(const BoundedCall&) = delete;
  BoundedCall& operator=(const BoundedCall&) = delete;

  // The call running on this thread, if any.
  static BoundedCall* current() { return current_; }

  GCancellable* cancellable() const { return cancellable_; }
  static void done(GObject*, GAsyncResult* result, gpointer self) {
    static_cast<BoundedCall*>(self)->result_ = G_ASYNC_RESULT(g_object_ref(result));
  }
  // The call's result, once it has ended (cancelled, when the limit passed).
  GAsyncResult* wait() {
    while (result_ == nullptr) g_main_context_iteration(context_, TRUE);
    return result_;
  }
  // The failure to report: a stop or "no answer in time" when either cut
  // the call off, else the call's own.
  std::string failure(GError* error, std::string_view fallback) const {
    if (stopped_ || timed_out_) {
      if (error != nullptr) g_error_free(error);
      return stopped_ ? "the Secret Service call was stopped" : "the Secret Service did not answer in time";
    }
    return take_message(error, fallback);
  }

  // A prompt is shown to the person: no limit while it is; the rest of the
  // call has the whole limit again.
  void prompt_shown() { disarm_timer(); }
  void prompt_ended() { arm_timer(); }

 private:
  void arm_timer() {
    disarm_timer();
    timer_ = g_timeout_source_new(static_cast<guint>(limit_.count()));
    g_source_set_callback(timer_, &BoundedCall::time_is_up, this, nullptr);
    g_source_attach(timer_, context_);
  }
  void disarm_timer() {
    if (timer_ == nullptr) return;
    g_source_destroy(timer_);
    g_source_unref(timer_);
    timer_ = nullptr;
  }
  static gboolean time_is_up(gpointer self) {
    auto* call = static_cast<BoundedCall*>(self);
    call->timed_out_ = true;
    g_cancellable_cancel(call->cancellable_);
    return G_SOURCE_REMOVE;
  }

  static inline thread_local BoundedCall* current_ = nullptr;

  std::unique_lock<std::mutex> one_at_a_time_;
  ServiceContext& service_;
  std::chrono::milliseconds limit_;
  CredentialCallStop* stop_;
  BoundedCall* outer_ = nullptr;
  GMainContext* context_;
  GCancellable* cancellable_;
  GSource* timer_ = nullptr;
  GAsyncResult* result_ = nullptr;
  bool timed_out_ = false;
  std::atomic<bool> stopped_{false};
};

// The Secret Service proxy of this store: libsecret's own, except that it
// tells the running call when it shows the person a prompt (unlocking a
// locked keyring, making a new one) and when the prompt has ended.
SecretServiceClass* service_parent_class = nullptr;

struct PromptRelay {
  GAsyncReadyCallback callback;
  gpointer user_data;
  BoundedCall* call;

  static void ended(GObject* source, GAsyncResult* result, gpointer self) {
    auto* relay = static_cast<PromptRelay*>(self);
    if (relay->call) relay->call->prompt_ended();
    relay->callback(source, result, relay->user_data);
    delete relay;
  }
};

void prompt_async(SecretService* self, SecretPrompt* prompt, const GVariantType* return_type,
                  GCancellable* cancellable, GAsyncReadyCallback callback, gpointer user_data) {
  BoundedCall* call = BoundedCall::current();
  if (call) call->prompt_shown();
  service_parent_class->prompt_async(self, prompt, return_type, cancellable, &PromptRelay::ended,
                                     new PromptRelay{callback, user_data, call});
}

GType prompting_service_type() {
  static const GType type = [] {
    GTypeQuery query;
    g_type_query(SECRET_TYPE_SERVICE, &query);
    return g_type_register_static_simple(
        SECRET_TYPE_SERVICE, "NorlaPromptingSecretService", query.class_size,
        [](gpointer klass, gpointer) {
          service_parent_class = SECRET_SERVICE_CLASS(g_type_class_peek_parent(klass));
          SECRET_SERVICE_CLASS(klass)->prompt_async = prompt_async;
        },
        query.instance_size, nullptr, GTypeFlags(0));
  }();
  return type;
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
  SecretServiceSlot(std::unique_ptr<ServiceContext> context, SecretService* service, std::string service_name,
                    std::string user, std::chrono::milliseconds limit)
      : context_(std::move(context)),
        service_(service),
        service_name_(std::move(service_name)),
        user_(std::move(user)),
        limit_(limit) {}
  ~SecretServiceSlot() override {
    std::lock_guard lock(context_->calls);
    g_main_context_push_thread_default(context_->context);
    g_object_unref(service_);
    context_->settle();
    g_main_context_pop_thread_default(context_->context);
  }

  base::Result<std::optional<std::vector<std::uint8_t>>, std::string> read(CredentialCallStop* stop) override {
    GError* error = nullptr;
    GHashTable* attrs = attributes();
    BoundedCall call(*context_, limit_, stop);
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

  base::Result<void, std::string> write(std::span<const std::uint8_t> secret, CredentialCallStop* stop) override {
    GError* error = nullptr;
    GHashTable* attrs = attributes();
    SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                                          static_cast<gssize>(secret.size()), "application/octet-stream");
    std::string label = user_ + "." + service_name_;
    // The default collection is the user's login keyring: persistent and
    // encrypted with the user's password.
    BoundedCall call(*context_, limit_, stop);
    secret_service_store(service_, schema(), attrs, SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                         call.cancellable(), &BoundedCall::done, &call);
    gboolean ok = secret_service_store_finish(service_, call.wait(), &error);
    secret_value_unref(value);
    g_hash_table_unref(attrs);
    if (!ok) return base::make_unexpected(call.failure(error, "the secret was not stored"));
    return {};
  }

  base::Result<void, std::string> remove(CredentialCallStop* stop) override {
    GError* error = nullptr;
    GHashTable* attrs = attributes();
    BoundedCall call(*context_, limit_, stop);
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

  std::unique_ptr<ServiceContext> context_;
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
    auto context = std::make_unique<ServiceContext>();
    SecretService* handle = nullptr;
    std::string failure;
    {
      BoundedCall call(*context, limit_, nullptr);
      secret_service_open(prompting_service_type(), nullptr, SECRET_SERVICE_OPEN_SESSION, call.cancellable(),
                          &BoundedCall::done, &call);
      handle = secret_service_open_finish(call.wait(), &error);
      if (handle == nullptr) failure = call.failure(error, "the Secret Service is not available");
    }
    if (handle == nullptr) return base::make_unexpected(std::move(failure));
    return std::shared_ptr<CredentialSlot>(std::make_shared<SecretServiceSlot>(
        std::move(context), handle, std::string(service), std::string(user), limit_));
  }

 private:
  std::chrono::milliseconds limit_;
};

}  // namespace

std::shared_ptr<CredentialStore> system_credential_store(std::chrono::milliseconds call_limit) {
  return std::make_shared<SecretServiceStore>(call_limit);
}

}  // namespace platform
