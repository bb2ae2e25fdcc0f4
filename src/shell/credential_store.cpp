// The in-memory credential store for tests.
#include "shell/credential_store.h"

namespace zu::shell {

tl::expected<std::optional<std::string>, CredentialError> MemoryCredentialStore::read() {
    std::lock_guard lock(mutex_);
    if (fail_reads_) return tl::unexpected(CredentialError{"reading the credential failed"});
    return text_;
}

tl::expected<void, CredentialError> MemoryCredentialStore::write(const std::string& text) {
    std::lock_guard lock(mutex_);
    if (fail_writes_) return tl::unexpected(CredentialError{"writing the credential failed"});
    text_ = text;
    ++writes_;
    return {};
}

void MemoryCredentialStore::set(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
}

std::optional<std::string> MemoryCredentialStore::get() const {
    std::lock_guard lock(mutex_);
    return text_;
}

void MemoryCredentialStore::fail_reads(bool fail) {
    std::lock_guard lock(mutex_);
    fail_reads_ = fail;
}

void MemoryCredentialStore::fail_writes(bool fail) {
    std::lock_guard lock(mutex_);
    fail_writes_ = fail;
}

int MemoryCredentialStore::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

}  // namespace zu::shell
