// The in-memory credential store for tests.
#include "shell/credential_store.h"

namespace zu::shell {

tl::expected<std::optional<std::string>, CredentialError> MemoryCredentialStore::read(Unlock unlock) {
    std::lock_guard lock(mutex_);
    ++reads_;
    if (unlock == Unlock::MayPrompt) ++prompting_reads_;
    if (fail_reads_) return tl::unexpected(CredentialError{*fail_reads_, "reading the credential failed"});
    return text_;
}

tl::expected<void, CredentialError> MemoryCredentialStore::write(const std::string& text) {
    std::lock_guard lock(mutex_);
    if (fail_writes_) return tl::unexpected(CredentialError{*fail_writes_, "writing the credential failed"});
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

void MemoryCredentialStore::fail_reads(std::optional<CredentialError::Kind> kind) {
    std::lock_guard lock(mutex_);
    fail_reads_ = kind;
}

void MemoryCredentialStore::fail_writes(std::optional<CredentialError::Kind> kind) {
    std::lock_guard lock(mutex_);
    fail_writes_ = kind;
}

int MemoryCredentialStore::reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
}

int MemoryCredentialStore::prompting_reads() const {
    std::lock_guard lock(mutex_);
    return prompting_reads_;
}

int MemoryCredentialStore::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

}  // namespace zu::shell
