// The credential store on the freedesktop Secret Service through libsecret.
//
// Every call runs libsecret's asynchronous functions on a main context of its own, pushed as the
// calling thread's default and run by that thread while it waits. The same context carries a watch on
// the service's bus name, so a call whose daemon leaves the bus (a restart, a crash) ends as soon as the
// bus says so, while a prompt of a daemon that stays is waited for as long as it is up. A call that is
// left behind can never call back later: its answers are dispatched only on its own context, which
// nothing runs once the call has returned. (What it still holds stays allocated: a little memory each
// time a daemon leaves in the middle of a call.)
//
// Why not libsecret's blocking functions with a cancellable fired from elsewhere: when the daemon goes
// away while its unlock prompt is up, libsecret 0.20 finishes the prompt with neither a value nor an
// error, its default prompt handler passes that on as a missing error (the GLib-GIO-CRITICAL
// "g_task_return_error: assertion 'error != NULL' failed"), and the operation waiting on the prompt is
// never completed. A blocking call waits for it for good, cancelled or not. The services opened here
// bring their own prompt handler, which fails such a prompt as a lock that stayed shut; the watch ends
// the call either way.
//
// Each call opens a service of its own rather than libsecret's cached default one: that object keeps
// the session it opened with the first daemon, and it follows that daemon's connection, so after a
// restart it would go on talking to a daemon that is gone.
#include "shell/secret_credential_store.h"

#include <libsecret/secret.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace zu::shell {

namespace {

constexpr const char* kSecretServiceName = "org.freedesktop.secrets";

struct GObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
struct HashUnref {
    void operator()(GHashTable* p) const { g_hash_table_unref(p); }
};
struct ValueUnref {
    void operator()(SecretValue* p) const { secret_value_unref(p); }
};
struct ErrorFree {
    void operator()(GError* p) const { g_error_free(p); }
};
struct ItemsFree {
    void operator()(GList* p) const { g_list_free_full(p, g_object_unref); }
};

using Kind = CredentialError::Kind;

// A service that has left the bus, or never was on it, is no keyring at all; a refusal because of a
// lock is a lock; anything else is a failed call.
CredentialError error_of(const char* what, GError* raw) {
    std::unique_ptr<GError, ErrorFree> error(raw);
    Kind kind = Kind::Failed;
    std::string message = what;
    if (error) {
        if (g_error_matches(error.get(), SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) {
            kind = Kind::Locked;
        } else if (g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                   g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
            kind = Kind::Unavailable;
        }
        message += ": ";
        message += error->message;
    }
    return CredentialError{kind, message};
}

// The prompt handler of the services opened here: libsecret's own, except that a prompt that ended
// without an answer (dismissed on some services, or its daemon gone) fails as a lock that stayed shut.
// libsecret's handler hands it on as a failure without an error, which GLib refuses, and the operation
// waiting on it never ends; nor may it be handed on as no value, since libsecret's unlock reads the
// value of every prompt that did not fail.
void prompt_answered(GObject* source, GAsyncResult* result, gpointer data) {
    GTask* task = G_TASK(data);
    GError* error = nullptr;
    GVariant* answer = secret_prompt_perform_finish(SECRET_PROMPT(source), result, &error);
    if (answer != nullptr) {
        g_task_return_pointer(task, answer,
                              [](gpointer value) { g_variant_unref(static_cast<GVariant*>(value)); });
    } else if (error != nullptr) {
        g_task_return_error(task, error);
    } else {
        g_task_return_new_error(task, SECRET_ERROR, SECRET_ERROR_IS_LOCKED,
                                "the unlock prompt ended without an answer");
    }
    g_object_unref(task);
}

void prompt_async(SecretService* self, SecretPrompt* prompt, const GVariantType* return_type,
                  GCancellable* cancellable, GAsyncReadyCallback callback, gpointer user_data) {
    GTask* task = g_task_new(self, cancellable, callback, user_data);
    secret_prompt_perform(prompt, nullptr, return_type, cancellable, prompt_answered, task);
}

GVariant* prompt_finish(SecretService* self, GAsyncResult* result, GError** error) {
    g_return_val_if_fail(g_task_is_valid(result, self), nullptr);
    return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

GType service_type() {
    static const GType type = g_type_register_static_simple(
        SECRET_TYPE_SERVICE, "ZuSecretService", sizeof(SecretServiceClass),
        [](gpointer klass, gpointer /*data*/) {
            auto* service_class = static_cast<SecretServiceClass*>(klass);
            service_class->prompt_async = prompt_async;
            service_class->prompt_finish = prompt_finish;
        },
        sizeof(SecretService), nullptr, GTypeFlags{});
    return type;
}

// One keyring call: its main context, pushed as this thread's default while the call lives, a
// cancellable for its steps, and the watch on the service's bus name. Lives on the caller's stack and
// is used by that thread only.
class Call {
  public:
    Call() : context_(g_main_context_new()), cancellable_(g_cancellable_new()) {
        g_main_context_push_thread_default(context_);
        GError* error = nullptr;
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (bus_ == nullptr) {
            no_bus_ = error_of("cannot reach the session bus", error);
            no_bus_->kind = Kind::Unavailable;
            return;
        }
        // Subscribed before any step is sent: the bus handles this connection's messages in order, so
        // every change of owner after the first step went out is seen.
        watch_ = g_dbus_connection_signal_subscribe(
            bus_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
            kSecretServiceName, G_DBUS_SIGNAL_FLAGS_NONE, &Call::on_owner_changed, this, nullptr);
    }

    ~Call() {
        if (watch_ != 0) g_dbus_connection_signal_unsubscribe(bus_, watch_);
        g_cancellable_cancel(cancellable_);
        // A call that ended normally lets its context tidy up (GDBus frees what it held for the call's
        // proxies there), while this object still lives. One whose daemon left is dropped as it stands:
        // run further, libsecret would go on with the dead daemon's half-loaded items (and complain about
        // them on standard error). Nothing runs the context again, so nothing calls back into this call.
        if (!gone_) {
            for (int i = 0; i < kFlushLimit && g_main_context_iteration(context_, FALSE); ++i) {
            }
        }
        if (result_ != nullptr) g_object_unref(result_);
        if (bus_ != nullptr) g_object_unref(bus_);
        g_object_unref(cancellable_);
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    // Why no step can be sent: there is no session bus.
    const std::optional<CredentialError>& no_bus() const { return no_bus_; }

    // Sends one step, start(cancellable, callback, user_data), and runs the context until it answers or
    // the service's owner leaves the bus. Nothing when the owner left: the step is then cancelled and
    // dropped. An answer that came with or after the news is dropped too: once its prompt has vanished,
    // libsecret goes on with what it could not load (items without their properties, no secrets) as if
    // nothing happened. The bus tells of the departure before anything that libsecret learns it from,
    // so no such answer is taken.
    template <typename Start>
    std::unique_ptr<GAsyncResult, GObjectUnref> step(Start start) {
        if (gone_) return nullptr;
        start(cancellable_, &Call::on_ready, this);
        while (result_ == nullptr && !gone_) g_main_context_iteration(context_, TRUE);
        if (gone_) return nullptr;
        return std::unique_ptr<GAsyncResult, GObjectUnref>(std::exchange(result_, nullptr));
    }

    static CredentialError gone() {
        return CredentialError{Kind::Gone, "the Secret Service left the bus during the call"};
    }

  private:
    static constexpr int kFlushLimit = 1000;

    static void on_ready(GObject* /*source*/, GAsyncResult* result, gpointer data) {
        auto* call = static_cast<Call*>(data);
        if (call->result_ != nullptr) g_object_unref(call->result_);
        call->result_ = G_ASYNC_RESULT(g_object_ref(result));
    }

    // The owner that was there has gone: it went away, or another took the name over. A name that
    // only gains an owner (the bus starting the service on demand) is no change.
    static void on_owner_changed(GDBusConnection* /*bus*/, const gchar* /*sender*/, const gchar* /*path*/,
                                 const gchar* /*interface*/, const gchar* /*signal*/, GVariant* parameters,
                                 gpointer data) {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
        const gchar* name = nullptr;
        const gchar* old_owner = nullptr;
        const gchar* new_owner = nullptr;
        g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
        if (g_strcmp0(name, kSecretServiceName) == 0 && old_owner[0] != '\0') {
            auto* call = static_cast<Call*>(data);
            call->gone_ = true;
            g_cancellable_cancel(call->cancellable_);
        }
    }

    GMainContext* context_;
    GCancellable* cancellable_;
    GDBusConnection* bus_ = nullptr;
    std::optional<CredentialError> no_bus_;
    guint watch_ = 0;
    GAsyncResult* result_ = nullptr;  // the answer of the step in flight
    bool gone_ = false;
};

std::unique_ptr<GHashTable, HashUnref> attributes(const std::string& service, const std::string& user) {
    std::unique_ptr<GHashTable, HashUnref> table(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(table.get(), const_cast<char*>("user"), const_cast<char*>(user.c_str()));
    return table;
}

// Reaching the service at all: any failure here (no bus, nothing owns or can start the name, no
// session) means there is no keyring to use.
tl::expected<std::unique_ptr<SecretService, GObjectUnref>, CredentialError> open_service(Call& call) {
    if (call.no_bus()) return tl::unexpected(*call.no_bus());
    auto opened = call.step([](GCancellable* cancellable, GAsyncReadyCallback ready, gpointer data) {
        secret_service_open(service_type(), nullptr, SECRET_SERVICE_OPEN_SESSION, cancellable, ready, data);
    });
    if (!opened) return tl::unexpected(Call::gone());
    GError* error = nullptr;
    SecretService* service = secret_service_open_finish(opened.get(), &error);
    if (service == nullptr) {
        auto failure = error_of("cannot reach the Secret Service", error);
        failure.kind = Kind::Unavailable;
        return tl::unexpected(failure);
    }
    return std::unique_ptr<SecretService, GObjectUnref>(service);
}

// When nothing matched: a locked default collection may hide the item from a service that does not
// search locked collections, so "no item" holds only when that collection is open or absent.
tl::expected<std::optional<std::string>, CredentialError> nothing_found(Call& call, SecretService* service) {
    auto found = call.step([service](GCancellable* cancellable, GAsyncReadyCallback ready, gpointer data) {
        secret_collection_for_alias(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable,
                                    ready, data);
    });
    if (!found) return tl::unexpected(Call::gone());
    GError* error = nullptr;
    std::unique_ptr<SecretCollection, GObjectUnref> collection(
        secret_collection_for_alias_finish(found.get(), &error));
    if (error != nullptr) return tl::unexpected(error_of("cannot look at the default keyring", error));
    if (collection && secret_collection_get_locked(collection.get())) {
        return tl::unexpected(CredentialError{Kind::Locked, "the default keyring is locked"});
    }
    return std::optional<std::string>();
}

tl::expected<std::optional<std::string>, CredentialError> text_of(SecretValue* value) {
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    if (bytes == nullptr)
        return tl::unexpected(CredentialError{Kind::Unusable, "the stored credential is empty"});
    // Refused on its length before anything reads its content.
    if (length > kMaxCredentialBytes) {
        return tl::unexpected(CredentialError{
            Kind::Unusable, "the stored credential is " + std::to_string(length) + " bytes, over the limit"});
    }
    if (!g_utf8_validate(bytes, static_cast<gssize>(length), nullptr)) {
        return tl::unexpected(CredentialError{Kind::Unusable, "the stored credential is not text"});
    }
    return std::optional<std::string>(std::string(bytes, length));
}

}  // namespace

SecretCredentialStore::SecretCredentialStore(std::string service, std::string user, std::string label)
    : service_(std::move(service)), user_(std::move(user)), label_(std::move(label)) {}

tl::expected<std::optional<std::string>, CredentialError> SecretCredentialStore::read(Unlock unlock) {
    Call call;
    auto service = open_service(call);
    if (!service) return tl::unexpected(service.error());
    const auto attrs = attributes(service_, user_);
    // No schema: the item is matched on its two attributes alone, whoever stored it. Every match is
    // listed, locked ones too, so that a lock is seen as a lock.
    int flags = SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS;
    if (unlock == Unlock::MayPrompt) flags |= SECRET_SEARCH_UNLOCK;
    SecretService* raw = service->get();
    auto searched = call.step([&](GCancellable* cancellable, GAsyncReadyCallback ready, gpointer data) {
        secret_service_search(raw, nullptr, attrs.get(), static_cast<SecretSearchFlags>(flags), cancellable,
                              ready, data);
    });
    if (!searched) return tl::unexpected(Call::gone());
    GError* error = nullptr;
    std::unique_ptr<GList, ItemsFree> items(secret_service_search_finish(raw, searched.get(), &error));
    if (error != nullptr) return tl::unexpected(error_of("cannot search the keyring", error));
    if (!items) return nothing_found(call, raw);

    bool locked = false;
    for (GList* node = items.get(); node != nullptr; node = node->next) {
        auto* item = static_cast<SecretItem*>(node->data);
        if (secret_item_get_locked(item)) {
            locked = true;
            continue;
        }
        std::unique_ptr<SecretValue, ValueUnref> value(secret_item_get_secret(item));
        if (value) return text_of(value.get());
    }
    if (locked) return tl::unexpected(CredentialError{Kind::Locked, "the stored credential is locked"});
    return tl::unexpected(CredentialError{Kind::Failed, "the keyring gave no secret for the credential"});
}

tl::expected<void, CredentialError> SecretCredentialStore::write(const std::string& text) {
    Call call;
    auto service = open_service(call);
    if (!service) return tl::unexpected(service.error());
    const auto attrs = attributes(service_, user_);
    std::unique_ptr<SecretValue, ValueUnref> value(
        secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"));
    // Without a schema the item carries exactly the two attributes, so it replaces the item that
    // `secret-tool store` makes under the same attributes and the other way round. A locked keyring is
    // unlocked through its prompt first, for as long as that takes.
    SecretService* raw = service->get();
    auto stored = call.step([&](GCancellable* cancellable, GAsyncReadyCallback ready, gpointer data) {
        secret_service_store(raw, nullptr, attrs.get(), SECRET_COLLECTION_DEFAULT, label_.c_str(),
                             value.get(), cancellable, ready, data);
    });
    if (!stored) return tl::unexpected(Call::gone());
    GError* error = nullptr;
    if (!secret_service_store_finish(raw, stored.get(), &error)) {
        return tl::unexpected(error_of("cannot write the credential", error));
    }
    return {};
}

}  // namespace zu::shell
