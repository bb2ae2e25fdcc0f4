// The credential store on the freedesktop Secret Service through libsecret.
#include "shell/secret_credential_store.h"

#include <libsecret/secret.h>

#include <memory>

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

std::unique_ptr<GHashTable, HashUnref> attributes(const std::string& service, const std::string& user) {
    std::unique_ptr<GHashTable, HashUnref> table(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(table.get(), const_cast<char*>("user"), const_cast<char*>(user.c_str()));
    return table;
}

// Reaching the service at all: any failure here (no bus, nothing owns or can start the name, no
// session) means there is no keyring to use.
tl::expected<std::unique_ptr<SecretService, GObjectUnref>, CredentialError> connect() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (service == nullptr) {
        auto failure = error_of("cannot reach the Secret Service", error);
        failure.kind = Kind::Unavailable;
        return tl::unexpected(failure);
    }
    return std::unique_ptr<SecretService, GObjectUnref>(service);
}

// When nothing matched: a locked default collection may hide the item from a service that does not
// search locked collections, so "no item" holds only when that collection is open or absent.
tl::expected<std::optional<std::string>, CredentialError> nothing_found(SecretService* service) {
    GError* error = nullptr;
    std::unique_ptr<SecretCollection, GObjectUnref> collection(secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error));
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
    auto service = connect();
    if (!service) return tl::unexpected(service.error());
    const auto attrs = attributes(service_, user_);
    // No schema: the item is matched on its two attributes alone, whoever stored it. Every match is
    // listed, locked ones too, so that a lock is seen as a lock.
    int flags = SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS;
    if (unlock == Unlock::MayPrompt) flags |= SECRET_SEARCH_UNLOCK;
    GError* error = nullptr;
    std::unique_ptr<GList, ItemsFree> items(secret_service_search_sync(
        service->get(), nullptr, attrs.get(), static_cast<SecretSearchFlags>(flags), nullptr, &error));
    if (error != nullptr) return tl::unexpected(error_of("cannot search the keyring", error));
    if (!items) return nothing_found(service->get());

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
    auto service = connect();
    if (!service) return tl::unexpected(service.error());
    const auto attrs = attributes(service_, user_);
    std::unique_ptr<SecretValue, ValueUnref> value(
        secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"));
    GError* error = nullptr;
    // Without a schema the item carries exactly the two attributes, so it replaces the item that
    // `secret-tool store` makes under the same attributes and the other way round. A locked keyring is
    // unlocked through its prompt first, for as long as that takes.
    if (!secret_service_store_sync(service->get(), nullptr, attrs.get(), SECRET_COLLECTION_DEFAULT,
                                   label_.c_str(), value.get(), nullptr, &error)) {
        return tl::unexpected(error_of("cannot write the credential", error));
    }
    return {};
}

}  // namespace zu::shell
