// The credential store on the freedesktop Secret Service through libsecret.
#include "shell/secret_credential_store.h"

#include <libsecret/secret.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace zu::shell {

namespace {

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

// Runs a blocking libsecret call on a thread of its own and waits for it at most `timeout`. The
// cancellable is cancelled at the time-out, but a keyring that started a prompt it cannot show may
// never answer even the cancellation; the caller is then released anyway and the call is left to end
// (or not) on its own thread, owning everything it uses.
template <class T>
tl::expected<T, CredentialError> with_deadline(
    std::chrono::milliseconds timeout, std::function<tl::expected<T, CredentialError>(GCancellable*)> call) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<tl::expected<T, CredentialError>> result;  // guarded by mutex
        std::unique_ptr<GCancellable, GObjectUnref> cancellable{g_cancellable_new()};
    };
    auto shared = std::make_shared<Shared>();
    std::thread([shared, call = std::move(call)] {
        auto result = call(shared->cancellable.get());
        std::lock_guard lock(shared->mutex);
        shared->result = std::move(result);
        shared->done.notify_all();
    }).detach();
    std::unique_lock lock(shared->mutex);
    if (shared->done.wait_for(lock, timeout, [&] { return shared->result.has_value(); }))
        return *shared->result;
    g_cancellable_cancel(shared->cancellable.get());
    return tl::unexpected(CredentialError{"the Secret Service did not answer in time"});
}

CredentialError error_of(const char* what, GError* raw) {
    std::unique_ptr<GError, ErrorFree> error(raw);
    std::string message = what;
    if (error) {
        message += ": ";
        message +=
            g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED) ? "timed out" : error->message;
    }
    return CredentialError{message};
}

std::unique_ptr<GHashTable, HashUnref> attributes(const std::string& service, const std::string& user) {
    std::unique_ptr<GHashTable, HashUnref> table(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(table.get(), const_cast<char*>("user"), const_cast<char*>(user.c_str()));
    return table;
}

tl::expected<std::unique_ptr<SecretService, GObjectUnref>, CredentialError> connect(
    GCancellable* cancellable) {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable, &error);
    if (service == nullptr) return tl::unexpected(error_of("cannot reach the Secret Service", error));
    return std::unique_ptr<SecretService, GObjectUnref>(service);
}

}  // namespace

SecretCredentialStore::SecretCredentialStore(std::string service, std::string user, std::string label,
                                             std::chrono::milliseconds timeout)
    : service_(std::move(service)), user_(std::move(user)), label_(std::move(label)), timeout_(timeout) {}

tl::expected<std::optional<std::string>, CredentialError> SecretCredentialStore::read() {
    return with_deadline<std::optional<std::string>>(
        timeout_,
        [service_name = service_, user = user_](
            GCancellable* cancellable) -> tl::expected<std::optional<std::string>, CredentialError> {
            auto service = connect(cancellable);
            if (!service) return tl::unexpected(service.error());
            const auto attrs = attributes(service_name, user);
            GError* error = nullptr;
            // No schema: the item is matched on its two attributes alone, whoever stored it.
            std::unique_ptr<SecretValue, ValueUnref> value(
                secret_service_lookup_sync(service->get(), nullptr, attrs.get(), cancellable, &error));
            if (error != nullptr) return tl::unexpected(error_of("cannot read the credential", error));
            if (!value) return std::optional<std::string>();
            gsize length = 0;
            const gchar* bytes = secret_value_get(value.get(), &length);
            if (bytes == nullptr || !g_utf8_validate(bytes, static_cast<gssize>(length), nullptr)) {
                return tl::unexpected(CredentialError{"the stored credential is not text"});
            }
            return std::optional<std::string>(std::string(bytes, length));
        });
}

tl::expected<void, CredentialError> SecretCredentialStore::write(const std::string& text) {
    return with_deadline<void>(
        timeout_,
        [service_name = service_, user = user_, label = label_,
         text](GCancellable* cancellable) -> tl::expected<void, CredentialError> {
            auto service = connect(cancellable);
            if (!service) return tl::unexpected(service.error());
            const auto attrs = attributes(service_name, user);
            std::unique_ptr<SecretValue, ValueUnref> value(
                secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"));
            GError* error = nullptr;
            // Without a schema the item carries exactly the two attributes, so it replaces the item that
            // `secret-tool store` makes under the same attributes and the other way round.
            if (!secret_service_store_sync(service->get(), nullptr, attrs.get(), SECRET_COLLECTION_DEFAULT,
                                           label.c_str(), value.get(), cancellable, &error)) {
                return tl::unexpected(error_of("cannot write the credential", error));
            }
            return {};
        });
}

}  // namespace zu::shell
