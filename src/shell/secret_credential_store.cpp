// The credential store on the freedesktop Secret Service through libsecret.
#include "shell/secret_credential_store.h"

#include <libsecret/secret.h>

#include <condition_variable>
#include <memory>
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

// Cancels a GCancellable when the time-out passes before the guard goes away. libsecret's blocking
// calls run a private main context, so the timer lives on a thread of its own.
class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds timeout) : cancellable_(g_cancellable_new()) {
        thread_ = std::thread([this, timeout] {
            std::unique_lock lock(mutex_);
            if (!cv_.wait_for(lock, timeout, [this] { return done_; })) g_cancellable_cancel(cancellable_.get());
        });
    }
    ~Deadline() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    GCancellable* get() const { return cancellable_.get(); }

private:
    std::unique_ptr<GCancellable, GObjectUnref> cancellable_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;  // guarded by mutex_
    std::thread thread_;
};

CredentialError error_of(const char* what, GError* raw) {
    std::unique_ptr<GError, ErrorFree> error(raw);
    std::string message = what;
    if (error) {
        message += ": ";
        message += g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED) ? "timed out" : error->message;
    }
    return CredentialError{message};
}

std::unique_ptr<GHashTable, HashUnref> attributes(const std::string& service, const std::string& user) {
    std::unique_ptr<GHashTable, HashUnref> table(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(table.get(), const_cast<char*>("user"), const_cast<char*>(user.c_str()));
    return table;
}

tl::expected<std::unique_ptr<SecretService, GObjectUnref>, CredentialError> connect(GCancellable* cancellable) {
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
    Deadline deadline(timeout_);
    auto service = connect(deadline.get());
    if (!service) return tl::unexpected(service.error());
    const auto attrs = attributes(service_, user_);
    GError* error = nullptr;
    // No schema: the item is matched on its two attributes alone, whoever stored it.
    std::unique_ptr<SecretValue, ValueUnref> value(
        secret_service_lookup_sync(service->get(), nullptr, attrs.get(), deadline.get(), &error));
    if (error != nullptr) return tl::unexpected(error_of("cannot read the credential", error));
    if (!value) return std::optional<std::string>();
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    if (bytes == nullptr || !g_utf8_validate(bytes, static_cast<gssize>(length), nullptr)) {
        return tl::unexpected(CredentialError{"the stored credential is not text"});
    }
    return std::optional<std::string>(std::string(bytes, length));
}

tl::expected<void, CredentialError> SecretCredentialStore::write(const std::string& text) {
    Deadline deadline(timeout_);
    auto service = connect(deadline.get());
    if (!service) return tl::unexpected(service.error());
    const auto attrs = attributes(service_, user_);
    std::unique_ptr<SecretValue, ValueUnref> value(
        secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"));
    GError* error = nullptr;
    // Without a schema the item carries exactly the two attributes, so it replaces the item that
    // `secret-tool store` makes under the same attributes and the other way round.
    if (!secret_service_store_sync(service->get(), nullptr, attrs.get(), SECRET_COLLECTION_DEFAULT, label_.c_str(),
                                   value.get(), deadline.get(), &error)) {
        return tl::unexpected(error_of("cannot write the credential", error));
    }
    return {};
}

}  // namespace zu::shell
